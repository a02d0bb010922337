// Which processes count as agents: a table over a fake /proc, then real
// processes (one of ours, one of another user's, one in a child PID
// namespace) and signals that must reach only the process that was found.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/proc_scan.h"
#include "base/fs.h"

namespace nolvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/nolvane-proc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~FakeProc() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }

  // One process directory; an empty nsLink leaves the namespace link out
  // (as when it may not be read).
  void add(const std::string& pid, const std::string& comm, char state, int uid, const std::string& nsLink,
           const std::string& nspid, uint64_t start = 4242) {
    fs::create_directories(root_ + "/" + pid + "/ns");
    std::ofstream(root_ + "/" + pid + "/stat")
        << pid << " (" << comm << ") " << state << " 1 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " << start
        << " 1000 100\n";
    std::ofstream(root_ + "/" + pid + "/comm") << comm << "\n";
    std::ofstream(root_ + "/" + pid + "/status")
        << "Name:\t" << comm << "\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid << "\nNSpid:\t" << nspid << "\n";
    if (!nsLink.empty()) fs::create_symlink(nsLink, root_ + "/" + pid + "/ns/pid");
  }
  void raw(const std::string& pid, const std::string& stat) {
    fs::create_directories(root_ + "/" + pid);
    std::ofstream(root_ + "/" + pid + "/stat") << stat;
  }
  void self(const std::string& pid) { fs::create_directory_symlink(pid, root_ + "/self"); }

 private:
  std::string root_;
};

std::vector<int> pidsOf(const std::vector<FoundProcess>& found) {
  std::vector<int> pids;
  for (auto& p : found) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(ProcScan, OnlyRootsLiveSameNamespaceExactName) {
  FakeProc proc;
  const std::string ours = "pid:[4026531836]", theirs = "pid:[4026532999]";
  proc.add("100", "nolvane", 'S', 0, ours, "100");  // this process
  proc.self("100");
  proc.add("200", "nolvane", 'S', 0, ours, "200", 777);      // the agent
  proc.add("201", "nolvane", 'S', 1000, ours, "201");        // another user's
  proc.add("202", "nolvane", 'S', 0, theirs, "202\t1");      // a container's
  proc.add("203", "nolvane-desktop", 'S', 0, ours, "203");   // another name
  proc.add("204", "nolvane", 'Z', 0, ours, "204");           // dead, not reaped
  proc.add("205", "x) S 1 (nolvane", 'S', 0, ours, "205");   // a name made to mislead
  proc.add("206", "nolvane", 'R', 0, "", "206");             // link unreadable, same depth
  proc.add("207", "nolvane", 'S', 0, "", "207\t3");          // link unreadable, nested
  proc.add("208", "nolvan", 'S', 0, ours, "208");            // a prefix
  proc.raw("209", "209 (nolvane) S 1");                      // cut short
  proc.raw("net", "");                                       // not a process
  auto found = findRootProcesses(proc.root(), "nolvane");
  EXPECT_EQ(pidsOf(found), (std::vector<int>{200, 206}));
  auto agent = std::find_if(found.begin(), found.end(), [](auto& p) { return p.pid == 200; });
  ASSERT_NE(agent, found.end());
  EXPECT_EQ(agent->startTicks, 777u);

  // A missing proc directory finds nothing rather than failing.
  EXPECT_TRUE(findRootProcesses(proc.root() + "/absent", "nolvane").empty());
}

// Real processes under a name of this test's own, so no real agent on the
// machine is ever touched.
class RealProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (another user's process, a PID namespace)";
    char tmpl[] = "/tmp/nolvane-scan-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    name_ = "nvscan" + std::to_string(::getpid() % 1000000);
    program_ = dir_ + "/" + name_;
    fs::copy_file("/bin/sleep", program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  void TearDown() override {
    for (int pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  int spawn(std::vector<std::string> argv) {
    int pid = ::fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    children_.push_back(pid);
    return pid;
  }

  // Every process with the name, whoever's and wherever it is.
  int anyWithName() {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
      auto comm = readFile(e.path().string() + "/comm");
      if (comm && *comm == name_ + "\n") ++n;
    }
    return n;
  }

  std::string dir_, name_, program_;
  std::vector<int> children_;
};

TEST_F(RealProcesses, FindsOursAndSignalsOnlyTheOneFound) {
  int ours = spawn({program_, "30"});
  spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program_, "30"});
  spawn({"unshare", "--pid", "--fork", "--kill-child", program_, "30"});
  for (int i = 0; i < 100 && anyWithName() < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(anyWithName(), 3) << "the three processes did not start";

  auto found = findRootProcesses("/proc", name_);
  ASSERT_EQ(pidsOf(found), std::vector<int>{ours});

  // A pid whose start time differs is another process by now: not signalled.
  FoundProcess stale = found[0];
  stale.startTicks += 1;
  EXPECT_FALSE(signalFound(stale, SIGTERM));
  EXPECT_EQ(::waitpid(ours, nullptr, WNOHANG), 0) << "the process was signalled";

  ASSERT_TRUE(signalFound(found[0], SIGTERM));
  int status = 0;
  ASSERT_EQ(::waitpid(ours, &status, 0), ours);
  children_.erase(std::find(children_.begin(), children_.end(), ours));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Gone: nothing to signal.
  EXPECT_FALSE(signalFound(found[0], SIGTERM));
}

}  // namespace
}  // namespace nolvane::agent
