#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/update/install.h"
#include "agent/processes.h"
#include "tunnel/stale_iface.h"

namespace nolvane::agent {
namespace {

TEST(DaemonArguments, TokenValuesNeverReachTheDaemon) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"--token=secret"}, {}},
      {{"start", "-token=secret", "--interface=wg7"}, {"start", "--interface=wg7"}},
      {{"--token", "secret", "--conf-dir", "/tmp/x"}, {"--conf-dir", "/tmp/x"}},
      {{"-token", "secret", "--foreground"}, {"--foreground"}},
      {{"--token=-", "--transport=tcp"}, {"--transport=tcp"}},
      {{"start", "--force-rebind"}, {"start", "--force-rebind"}},
      // A lone "--" ends the flags; what follows is kept as it is.
      {{"--token=a", "--", "--token=literal"}, {"--", "--token=literal"}},
      // A flag that merely begins with the word is a different flag.
      {{"--tokenfile=x"}, {"--tokenfile=x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(daemonArguments(c.in), c.want) << c.in.front();
}

TEST(OwnProgramPath, IsTheRealFileNotTheProcLink) {
  auto path = ownProgramPath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_NE(*path, "/proc/self/exe");
  EXPECT_EQ(path->front(), '/');
  EXPECT_EQ(::access(path->c_str(), X_OK), 0);
}

// Real dpkg: a packaged file is the package manager's, a built one is not.
TEST(OwningPackage, NamesThePackageOfAPackagedFileOnly) {
  auto ctx = Context::background();
  EXPECT_EQ(owningPackage(ctx, "/usr/bin/dpkg-query"), "dpkg");
  EXPECT_EQ(owningPackage(ctx, NOLVANE_AGENT_BINARY), std::nullopt);
  EXPECT_EQ(owningPackage(ctx, "/nonexistent/nolvane"), std::nullopt);
}

TEST(FindIPBinary, FallsBackToFixedLocationsWithoutSearchPath) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-dir", 1);
  std::string found = tunnel::findIpBinary();
  ::setenv("PATH", saved.c_str(), 1);
  bool anyFallback = false;
  for (const char* p : {"/sbin/ip", "/usr/sbin/ip", "/bin/ip", "/usr/bin/ip"}) {
    if (::access(p, F_OK) == 0) {
      anyFallback = true;
      EXPECT_EQ(found, p);
      break;
    }
  }
  if (!anyFallback) {
    EXPECT_EQ(found, "");
  }
}

}  // namespace
}  // namespace nolvane::agent
