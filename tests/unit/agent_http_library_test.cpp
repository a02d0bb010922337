// The agent without libcurl: commands that need no HTTP still work, and the
// update and enrolment paths fail with a message naming the package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"

namespace nolvane::agent {
namespace {

// In namespaces of its own with a private /var/log: `start` ends other agents,
// clears a left-over interface and writes the log file before it enrols.
CommandRun runWithoutLibcurl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--mount-proc", "--net", "--propagation", "private",
                                   "sh", "-c", "mount -t tmpfs tmpfs /var/log && exec \"$@\"", "sh",
                                   "env", "-u", "NOLVANE_TOKEN", "NOLVANE_TEST_LIBCURL=libnolvane-absent.so.0",
                                   NOLVANE_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(Context::background().withTimeout(std::chrono::seconds(30)), argv);
}

TEST(HttpLibrary, MissingLibcurlNamesThePackage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its namespaces";
  char tmpl[] = "/tmp/nolvane-nocurl-XXXXXX";
  std::string conf = ::mkdtemp(tmpl);
  const std::string want =
      "cannot load libcurl (libnolvane-absent.so.0: cannot open shared object file: No such file or directory): "
      "install the Debian package libcurl4";
  for (auto args : std::vector<std::vector<std::string>>{
           {"update", "--server=http://127.0.0.1:1"},
           {"--token=t0k", "--server=http://127.0.0.1:1", "--conf-dir=" + conf},
       }) {
    auto run = runWithoutLibcurl(args);
    EXPECT_TRUE(run.error) << args[0];
    EXPECT_NE(run.output.find(want), std::string::npos) << args[0] << ":\n" << run.output;
  }
  std::filesystem::remove_all(conf);

  auto version = runWithoutLibcurl({"--version"});
  EXPECT_FALSE(version.error) << version.output;
  EXPECT_TRUE(version.output.starts_with("nolvane ")) << version.output;
}

}  // namespace
}  // namespace nolvane::agent
