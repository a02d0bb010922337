#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "agent/logs.h"

using namespace nolvane;
using namespace nolvane::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Captured standard output and standard error of one logs run.
struct Capture {
  int out = ::memfd_create("out", MFD_CLOEXEC);
  int err = ::memfd_create("err", MFD_CLOEXEC);
  ~Capture() {
    ::close(out);
    ::close(err);
  }
  LogOutput io() const { return {out, err}; }
  static std::string read(int fd) {
    std::string s;
    char buf[65536];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return s;
  }
  std::string outText() const { return read(out); }
  std::string errText() const { return read(err); }
};

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nolvane-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // so only the file's own mode can refuse a reader
    path_ = dir_ + "/nolvane.log";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void writeLog(const std::string& content, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::binary) << content;
    ::chmod(path_.c_str(), mode);
  }
  std::string readingLine() const { return "nolvane: reading " + path_ + "\n"; }

  std::string dir_, path_;
};

std::string numberedLines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// The tail a reader expects from a file above the window: its last 256 KiB
// from the first complete line on.
std::string windowTail(const std::string& content) {
  std::string w = content.substr(content.size() - 262144);
  return w.substr(w.find('\n') + 1);
}

}  // namespace

TEST_F(LogsTest, TailCases) {
  std::string big = numberedLines(1, 30000);  // about 350 KiB
  ASSERT_GT(big.size(), 262144u);
  std::string oneLine(300 * 1024, 'x');
  oneLine.replace(oneLine.size() - 262144, 5, "START");
  struct {
    const char* name;
    std::string content;
    long long lines;
    std::string want;
  } cases[] = {
      {"five lines, last three", "1\n2\n3\n4\n5\n", 3, "3\n4\n5\n"},
      {"no final line feed", "1\n2\n3\n4\n5", 3, "3\n4\n5"},
      {"more lines asked than held", "a\nb\n", 10, "a\nb\n"},
      {"zero on a small file prints all", "a\nb\nc", 0, "a\nb\nc"},
      {"zero on a large file prints the window", big, 0, windowTail(big)},
      {"large file, last three", big, 3, numberedLines(29998, 30000)},
      {"negative means 200", numberedLines(1, 250), -5, numberedLines(51, 250)},
      {"one 300 KiB line keeps its last 256 KiB", oneLine, 200, oneLine.substr(oneLine.size() - 262144)},
      {"blank last line", "a\n\n", 1, "\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeLog(c.content);
    Capture cap;
    auto st = showLog(Context::background(), path_, false, c.lines, cap.io());
    ASSERT_TRUE(st) << st.error().message();
    std::string got = cap.outText();
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want);  // no dump of 256 KiB on failure
    EXPECT_EQ(cap.errText(), readingLine());
  }
  EXPECT_EQ(oneLine.substr(oneLine.size() - 262144, 5), "START");
}

TEST_F(LogsTest, EmptyFileSaysSo) {
  writeLog("");
  Capture cap;
  ASSERT_TRUE(showLog(Context::background(), path_, false, 200, cap.io()));
  EXPECT_EQ(cap.outText(), "");
  EXPECT_EQ(cap.errText(), readingLine() + "nolvane: log file is empty.\n");
}

TEST_F(LogsTest, MissingFileExplainsAndSucceeds) {
  Capture cap;
  auto st = showLog(Context::background(), path_, true, 200, cap.io());
  EXPECT_TRUE(st);
  EXPECT_EQ(cap.outText(), "");
  EXPECT_EQ(cap.errText(), readingLine() +
                               "nolvane: log file doesn't exist yet — the agent hasn't written anything.\n"
                               "         Try `nolvane --token=<token>` to start it first, then re-run this.\n");
}

TEST_F(LogsTest, UnreadableFileForUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  writeLog("secret\n", 0600);
  Capture cap;
  int msg = ::memfd_create("msg", MFD_CLOEXEC);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
    auto st = showLog(Context::background(), path_, false, 200, cap.io());
    if (st) ::_exit(0);
    std::string m = st.error().message();
    (void)!::write(msg, m.data(), m.size());
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(Capture::read(msg), "open " + path_ + ": permission denied");
  ::close(msg);
  EXPECT_EQ(cap.outText(), "");
  EXPECT_EQ(cap.errText(), readingLine() +
                               "nolvane: can't read the log file as this user (file is mode 0600 owned by root).\n"
                               "         Try: sudo nolvane logs\n");
}

// Follows in a child whose context ends on SIGINT, as the command's does.
TEST_F(LogsTest, FollowPrintsAppendedLinesUntilInterrupted) {
  writeLog("old 1\nold 2\n");
  Capture cap;
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    Context ctx = signalContext();
    auto st = showLog(ctx, path_, true, 1, {pipefd[1], cap.err});
    ::_exit(!st && st.error().is(ErrorKind::Cancelled) ? 0 : 3);
  }
  ::close(pipefd[1]);
  auto readUntil = [&](const std::string& want) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{pipefd[0], POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char buf[4096];
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    return got;
  };
  EXPECT_EQ(readUntil("old 2\n"), "old 2\n");
  for (int i = 0; i < 50 && cap.errText().find("--follow active") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  {
    std::ofstream(path_, std::ios::app) << "appended by the daemon\n";
  }
  EXPECT_EQ(readUntil("appended by the daemon\n"), "appended by the daemon\n");
  ::kill(pid, SIGINT);
  int status = -1;
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "follow did not end on SIGINT";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(cap.errText(), readingLine() + "nolvane: --follow active. Press Ctrl-C to stop.\n");
  ::close(pipefd[0]);
}

// The writers' open of the log file in a directory a group may write to:
// nothing planted there makes root append to, or widen the mode of, another
// file.
TEST(OpenLogForAppend, OnlyARegularFileWithOneLinkAndItsModeOnlyWhenOurs) {
  char tmpl[] = "/tmp/nolvane-logopen-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string log = dir + "/nolvane.log";
  const std::string victim = dir + "/shadow";
  auto write = [](const std::string& path, const char* text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  };
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  auto reset = [&] {
    fs::remove(log);
    write(victim, "root:secret\n", 0600);
  };

  struct Case {
    const char* name;
    std::function<void()> plant;
    bool wantOpen;
    mode_t wantMode;  // of the log file afterwards
  } cases[] = {
      {"missing: created 0644 whatever the umask", [] {}, true, 0644},
      {"root's file with a narrow mode: 0644", [&] { write(log, "old\n", 0600); }, true, 0644},
      {"another owner's file: used, mode untouched",
       [&] {
         write(log, "old\n", 0620);
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       true, 0620},
      {"symbolic link to another file", [&] { fs::create_symlink(victim, log); }, false, 0777},
      {"dangling symbolic link", [&] { fs::create_symlink(dir + "/nowhere", log); }, false, 0777},
      {"hard link to another file", [&] { fs::create_hard_link(victim, log); }, false, 0600},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, false, 0600},
      {"a directory", [&] { fs::create_directory(log); }, false, 0700},
  };
  mode_t oldMask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.plant();
    auto fd = openLogForAppend(log);
    EXPECT_EQ(static_cast<bool>(fd), c.wantOpen) << (fd ? "" : fd.error().message());
    if (fd) {
      EXPECT_EQ(::write(*fd, "line\n", 5), 5);
      ::close(*fd);
    }
    EXPECT_EQ(modeOf(log), c.wantMode);
    // The file behind a planted link keeps its content and mode.
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "root:secret\n");
    EXPECT_EQ(modeOf(victim), 0600u);
    fs::remove_all(log);
  }
  ::umask(oldMask);
  fs::remove_all(dir);
}
