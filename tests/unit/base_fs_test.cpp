#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/hostname.h"

using namespace nolvane;
namespace fs = std::filesystem;

namespace {

// A scratch folder that is the working folder for the test's length.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nolvane-fs-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    oldCwd_ = fs::current_path();
    const char* p = std::getenv("PATH");
    hadPath_ = p != nullptr;
    oldPath_ = p ? p : "";
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    if (hadPath_)
      ::setenv("PATH", oldPath_.c_str(), 1);
    else
      ::unsetenv("PATH");
    fs::remove_all(dir_);
  }
  void tool(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  }
  std::string dir_;
  fs::path oldCwd_;
  std::string oldPath_;
  bool hadPath_ = false;
};

TEST_F(Scratch, LookPathSkipsTheWorkingFolderAndNonExecutables) {
  fs::create_directories(dir_ + "/bin");
  fs::create_directories(dir_ + "/cwd/bin");
  tool(dir_ + "/cwd/planted", 0755);      // in the working folder only
  tool(dir_ + "/cwd/bin/relative", 0755); // reachable through a relative entry only
  tool(dir_ + "/bin/plain", 0644);        // not executable
  tool(dir_ + "/bin/found", 0755);
  fs::create_directories(dir_ + "/bin/folder");
  ::chmod((dir_ + "/bin/folder").c_str(), 0755);
  fs::current_path(dir_ + "/cwd");

  struct { const char* path; const char* name; std::string want; } cases[] = {
      {"::/nonexistent:", "planted", ""},            // empty entries are not "."
      {".", "planted", ""},
      {"bin", "relative", ""},                       // relative entries are skipped
      {"", "planted", ""},
      {"/nonexistent", "found", ""},
      {"", "found", ""},
      {"", "", ""},
  };
  std::string bin = dir_ + "/bin";
  for (auto& c : cases) {
    ::setenv("PATH", c.path, 1);
    EXPECT_EQ(lookPath(c.name), c.want) << "PATH=" << c.path << " " << c.name;
  }
  ::setenv("PATH", (".:" + bin).c_str(), 1);
  EXPECT_EQ(lookPath("found"), bin + "/found");
  EXPECT_EQ(lookPath("plain"), "");
  EXPECT_EQ(lookPath("folder"), "");
  EXPECT_EQ(lookPath(bin + "/found"), bin + "/found");  // a path is taken as it is
  EXPECT_EQ(lookPath(bin + "/plain"), "");
  // Without PATH the fixed system folders are searched.
  ::unsetenv("PATH");
  EXPECT_EQ(lookPath("sh").rfind("/", 0), 0u);
  EXPECT_EQ(lookPath("planted"), "");
}

TEST_F(Scratch, MakeDirsGivesNewFoldersExactlyTheMode) {
  mode_t old = ::umask(077);
  std::string deep = dir_ + "/a/b/c";
  auto made = makeDirs(deep + "/", 0711);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  for (const auto& d : {dir_ + "/a", dir_ + "/a/b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0711u) << d;
  }
  EXPECT_TRUE(makeDirs(deep, 0700));  // there already: kept as it is
  std::ofstream(dir_ + "/file") << "x";
  auto onFile = makeDirs(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().code(), ENOTDIR);
  EXPECT_FALSE(makeDirs("", 0700));
}

// The longest name the kernel allows must come back whole (a buffer one
// byte short loses it). Needs its own UTS namespace, so root only.
TEST(HostName, LongestNameInItsOwnNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  EXPECT_FALSE(hostName().empty());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string longest(HOST_NAME_MAX, 'h');
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(longest.data(), longest.size()) != 0) ::_exit(2);
    ::_exit(hostName() == longest ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no namespace, 1: name cut";
}

}  // namespace
