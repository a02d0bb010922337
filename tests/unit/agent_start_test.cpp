#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "agent/start.h"
#include "tunnel/tunnel.h"

namespace nolvane::agent {
namespace {

// A refused TUN device is told by the errno somewhere in the chain of
// causes; words in a message (a hub's, say) do not count.
TEST(TunPermDenied, TheErrnoAnywhereInTheChain) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    bool want;
  };
  const Case cases[] = {
      {"no error", std::nullopt, false},
      {"EPERM under two contexts",
       Error::wrap("tunnel up", Error::wrap("create tun nv0", sysError("create interface nv0", EPERM))), true},
      {"EACCES", sysError("open /dev/net/tun", EACCES), true},
      {"the words alone", Error("hub: permission denied; operation not permitted"), false},
      {"another errno", Error::wrap("tunnel up", sysError("connect", ECONNREFUSED)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTunPermDenied(c.err ? &*c.err : nullptr), c.want) << c.name;
}

// The real refusal: a tunnel brought up by a user without CAP_NET_ADMIN.
TEST(TunPermDenied, AnUnprivilegedTunnelUp) {
  if (geteuid() != 0 || !std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs root and /dev/net/tun";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    auto up = tunnel::Tunnel::create({.name = "nvperm0"})->up(Context::background());
    _exit(up ? 3 : isTunPermDenied(&up.error()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not seen as refused, 2: no user to become, 3: came up";
}

}  // namespace
}  // namespace nolvane::agent
