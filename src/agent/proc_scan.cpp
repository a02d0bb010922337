#include "agent/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/fs.h"

namespace nolvane::agent {

namespace {

struct StatLine {
  std::string name;
  char state = '?';
  uint64_t startTicks = 0;
};

// /proc/<pid>/stat: "pid (name) state ppid ...", the name may hold spaces
// and parentheses, so it ends at the last ')'. The start time is field 22.
std::optional<StatLine> parseStat(std::string_view text) {
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatLine s;
  s.name = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = rest.find(' ', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) {
      ++field;
      std::string_view word = rest.substr(i, j - i);
      if (field == 3) s.state = word[0];
      if (field == 22) {
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), s.startTicks);
        if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
        return s;
      }
    }
    i = j;
  }
  return std::nullopt;
}

// The value of "Key:" in a /proc/<pid>/status text, or nullopt.
std::optional<std::string_view> statusField(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':')
      return line.substr(key.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<long> firstNumber(std::string_view v) {
  size_t i = v.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  long n = 0;
  auto [end, ec] = std::from_chars(v.data() + i, v.data() + v.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

// How many PID namespaces deep the process is, seen from the proc mount's.
size_t nsDepth(std::string_view status) {
  auto v = statusField(status, "NSpid");
  if (!v) return 1;  // kernels without the field know one namespace
  size_t n = 0;
  bool inWord = false;
  for (char c : *v) {
    bool space = c == ' ' || c == '\t';
    if (!space && !inWord) ++n;
    inWord = !space;
  }
  return n;
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// A file of /proc/<pid>, read relative to the open /proc directory. The
// kernel makes these in one go and a read takes all of it when the buffer is
// larger, so one read suffices: this runs for every process on each
// `status`.
std::optional<std::string> readPidFile(int procFd, const std::string& procRoot, const char* pid, const char* file) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/%s", pid, file);
  int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  auto whole = readFile(procRoot + "/" + path);  // longer than any seen
  return whole ? std::optional<std::string>(*whole) : std::nullopt;
}

std::optional<int> parsePid(std::string_view s) {
  int pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end != s.data() + s.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<FoundProcess> findRootProcesses(const std::string& procRoot, std::string_view name) {
  std::vector<FoundProcess> found;
  auto selfLink = readLink(procRoot + "/self");
  std::optional<int> self = selfLink ? parsePid(*selfLink) : std::nullopt;
  auto ownNs = readLink(procRoot + "/self/ns/pid");
  auto ownStatus = readFile(procRoot + "/self/status");
  size_t ownDepth = ownStatus ? nsDepth(*ownStatus) : 1;

  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    auto pid = parsePid(e->d_name);
    if (!pid || pid == self) continue;
    // comm holds the same name as stat and costs the kernel far less, so
    // stat is read only for the processes it names (or where it is absent).
    auto comm = readPidFile(::dirfd(dir), procRoot, e->d_name, "comm");
    if (comm && (comm->size() != name.size() + 1 || !comm->starts_with(name) || comm->back() != '\n')) continue;
    auto statText = readPidFile(::dirfd(dir), procRoot, e->d_name, "stat");
    if (!statText) continue;  // gone meanwhile
    auto st = parseStat(*statText);
    if (!st || st->name != name || st->state == 'Z' || st->state == 'X') continue;
    std::string base = procRoot + "/" + e->d_name;
    auto status = readFile(base + "/status");
    if (!status) continue;
    auto uid = statusField(*status, "Uid");
    if (!uid || firstNumber(*uid) != 0) continue;
    // The namespace link needs the right to inspect the process (root has
    // it); without it, the nesting depth tells ours from a container's.
    auto ns = readLink(base + "/ns/pid");
    bool sameNs = ownNs && ns ? *ns == *ownNs : nsDepth(*status) == ownDepth;
    if (!sameNs) continue;
    found.push_back({*pid, st->startTicks});
  }
  ::closedir(dir);
  return found;
}

bool signalFound(const FoundProcess& p, int sig) {
  auto stillSame = [&] {
    auto text = readFile("/proc/" + std::to_string(p.pid) + "/stat");
    auto st = text ? parseStat(*text) : std::nullopt;
    return st && st->startTicks == p.startTicks;
  };
  // The pidfd pins the process that holds the pid now; if that is still the
  // one found, the signal cannot reach another.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  if (fd < 0) {
    if (errno != ENOSYS) return false;
    return stillSame() && ::kill(p.pid, sig) == 0;  // kernels before 5.3
  }
  bool sent = stillSame() && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

}  // namespace nolvane::agent
