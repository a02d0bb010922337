/*
 * Handles the agent's log file. openLogForAppend opens it for writing with checks on links, file
 * type and mode. For the logs subcommand, showLog opens it read-only and printTailLines prints the
 * last N lines found within the final 256 KiB. With --follow, followLog then copies newly appended
 * bytes every 200 ms until the context ends. A missing file or a permission error gets a hint on
 * stderr.
 */
#include "agent/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "agent/commands.h"
#include "agent/processes.h"
#include "base/fd.h"

namespace nolvane::agent {

Result<int> openLogForAppend(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  bool created = true;
  // The O_EXCL attempt tells a newly created file apart from an existing one, which must pass the
  // checks below.
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) {
    int e = errno;
    // Because of O_NOFOLLOW, a symbolic link at path fails with ELOOP.
    if (e == ELOOP) return failf("open {}: refusing a symbolic link", path);
    return fail(sysError("open " + path, e));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat " + path, errno));
  // A hard link to some other file (st_nlink above 1) or a device node is refused.
  if (!created && (!S_ISREG(st.st_mode) || st.st_nlink != 1))
    return failf("open {}: refusing a file that is not a regular file with a single link", path);
  ::fcntl(fd, F_SETFL, O_APPEND);  // O_NONBLOCK only kept a FIFO from blocking the open
  // Fixes the mode only for files just made or owned by root, e.g. umask 077 turns a new file into
  // 0600, which is reset to 0644; files owned by others keep their mode.
  if ((created || st.st_uid == 0) && (st.st_mode & 07777) != 0644 && ::fchmod(fd, 0644) != 0)
    return fail(sysError("chmod " + path, errno));
  // Ownership of the descriptor passes to the caller; every earlier return closes it through
  // UniqueFd.
  return file.release();
}

namespace {

constexpr long long kDefaultLines = 200;
constexpr off_t kTailWindow = 256 * 1024;
constexpr size_t kFollowChunk = 4096;
constexpr auto kFollowPoll = std::chrono::milliseconds(200);

// Messages for the person at the terminal; a failed write there has nowhere
// better to go.
void say(const LogOutput& io, std::string_view text) { (void)writeAll(io.err, text); }

}  // namespace

Status printTailLines(int fd, long long lines, LogOutput io) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", errno));
  if (st.st_size == 0) {
    say(io, "nolvane: log file is empty.\n");
    return {};
  }
  // For a 1 MiB file the window is the last 256 KiB, starting at offset 768 KiB; a 10 KiB file is
  // read whole from offset 0.
  off_t window = std::min<off_t>(st.st_size, kTailWindow);
  off_t start = st.st_size - window;
  std::string data(static_cast<size_t>(window), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", errno));
    }
    if (n == 0) break;  // the file shrank meanwhile: use what arrived
    got += static_cast<size_t>(n);
  }
  data.resize(got);

  std::string_view text = data;
  // A window cut from a larger file starts mid-line; begin at the next line.
  if (st.st_size > window) {
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  }
  size_t from = 0;
  if (lines > 0 && !text.empty()) {
    // The final line feed ends the last line; it does not separate two lines.
    size_t countPoint = text.back() == '\n' ? text.size() - 1 : text.size();
    long long seen = 0;
    for (size_t i = countPoint; i-- > 0;) {
      if (text[i] == '\n' && ++seen == lines) {
        from = i + 1;
        break;
      }
    }
  }
  return writeAll(io.out, text.substr(from));
}

Status followLog(const Context& ctx, int fd, LogOutput io) {
  if (::lseek(fd, 0, SEEK_END) < 0) return fail(sysError("seek", errno));
  char buf[kFollowChunk];
  while (!ctx.done()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (auto w = writeAll(io.out, std::string_view(buf, static_cast<size_t>(n))); !w) return w;
      continue;
    }
    if (n == 0) {
      if (!ctx.sleepFor(kFollowPoll)) break;
      continue;
    }
    if (errno == EINTR) continue;
    return fail(sysError("read", errno));
  }
  // The loop leaves only once the context has ended or sleepFor returned false, so the result is
  // the context's error, which reportOutcome maps to exit 0 after a signal.
  return fail(*ctx.err());
}

Status showLog(const Context& ctx, const std::string& path, bool follow, long long lines,
               LogOutput io) {
  say(io, "nolvane: reading " + path + "\n");
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    int e = errno;
    if (e == ENOENT) {
      say(io,
          "nolvane: log file doesn't exist yet — the agent hasn't written anything.\n"
          "         Try `nolvane --token=<token>` to start it first, then re-run this.\n");
      return {};
    }
    // A permission error gets a hint but is still returned as a failure.
    if (e == EACCES || e == EPERM) {
      say(io,
          "nolvane: can't read the log file as this user (file is mode 0600 owned by root).\n"
          "         Try: sudo nolvane logs\n");
    }
    return fail(sysError("open " + path, e));
  }
  // Any negative count means the default of 200; a count of 0 prints the whole window.
  if (lines < 0) lines = kDefaultLines;
  if (auto t = printTailLines(file.get(), lines, io); !t) return wrapErr("read tail", t.error());
  if (follow) {
    say(io, "nolvane: --follow active. Press Ctrl-C to stop.\n");
    return followLog(ctx, file.get(), io);
  }
  return {};
}

Status runLogs(const Context& ctx, bool follow, long long lines) {
  return showLog(ctx, kLogFilePath, follow, lines);
}

}  // namespace nolvane::agent
