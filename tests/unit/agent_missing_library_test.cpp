// The agent without one of the libraries it loads when first needed:
// commands that need none still work, and the commands that do fail with a
// message naming the Debian package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"

namespace nolvane::agent {
namespace {

constexpr const char* kAbsent = "libnolvane-absent.so.0";

// In namespaces of its own with a private /var/log: `start` ends other agents,
// clears a left-over interface and writes the log file before it enrols.
CommandRun runWithout(const std::string& variable, std::vector<std::string> env, std::vector<std::string> args) {
  std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--mount-proc", "--net", "--propagation", "private",
                                   "sh", "-c", "mount -t tmpfs tmpfs /var/log && exec \"$@\"", "sh",
                                   "env", "-u", "NOLVANE_TOKEN", "-u", "NOTIFY_SOCKET", variable + "=" + kAbsent};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(NOLVANE_AGENT_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(Context::background().withTimeout(std::chrono::seconds(30)), argv);
}

TEST(MissingLibrary, NamesThePackageOnlyWhereNeeded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its namespaces";
  char tmpl[] = "/tmp/nolvane-nolib-XXXXXX";
  std::string conf = ::mkdtemp(tmpl);
  auto want = [](const char* lib, const char* package) {
    return fmt::format("cannot load {} ({}: cannot open shared object file: No such file or directory): "
                       "install the Debian package {}",
                       lib, kAbsent, package);
  };
  struct Case {
    std::string variable;
    std::vector<std::string> env, args;
    std::string want;
  };
  const std::string curl = want("libcurl", "libcurl4"), systemd = want("libsystemd", "libsystemd0"),
                    ssl = want("libssl", "libssl3");
  for (const auto& c : std::vector<Case>{
           {"NOLVANE_TEST_LIBCURL", {}, {"update", "--server=http://127.0.0.1:1"}, curl},
           {"NOLVANE_TEST_LIBCURL", {}, {"--token=t0k", "--server=http://127.0.0.1:1", "--conf-dir=" + conf}, curl},
           // As the service runs it: systemd would otherwise wait for a
           // readiness that never comes.
           {"NOLVANE_TEST_LIBSYSTEMD",
            {"NOTIFY_SOCKET=/run/nolvane-absent.sock"},
            {"start", "--foreground", "--token=t0k", "--server=http://127.0.0.1:1", "--conf-dir=" + conf},
            systemd},
           // Before enrolling: the engine could not run without it.
           {"NOLVANE_TEST_LIBSSL", {}, {"--token=t0k", "--server=http://127.0.0.1:1", "--conf-dir=" + conf}, ssl},
       }) {
    auto run = runWithout(c.variable, c.env, c.args);
    EXPECT_TRUE(run.error) << c.variable << " " << c.args[0];
    EXPECT_NE(run.output.find(c.want), std::string::npos) << c.variable << " " << c.args[0] << ":\n" << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(conf + "/state.json"));
  std::filesystem::remove_all(conf);

  for (const char* variable : {"NOLVANE_TEST_LIBCURL", "NOLVANE_TEST_LIBSYSTEMD", "NOLVANE_TEST_LIBSSL"}) {
    auto version = runWithout(variable, {}, {"--version"});
    EXPECT_FALSE(version.error) << version.output;
    EXPECT_TRUE(version.output.starts_with("nolvane ")) << version.output;
    auto status = runWithout(variable, {}, {"status", "--json"});
    EXPECT_FALSE(status.error) << status.output;
    EXPECT_NE(status.output.find("\"running\": false"), std::string::npos) << status.output;
  }
}

}  // namespace
}  // namespace nolvane::agent
