// The HTTP client against a loopback server that takes connections and never
// answers: each request ends by its own time-out, not by the caller's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "base/http_client.h"

using namespace nolvane;
using namespace std::chrono_literals;

namespace {

// A listening socket nobody accepts from: the kernel completes the TCP
// handshake for queued connections, then nothing is ever read or written.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent server: cannot listen");
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(HttpClient, SilentServerEndsByTimeOut) {
  SilentServer server;
  struct Case {
    const char* scheme;
    const char* want;  // plain HTTP is connected and then stalls; TLS never completes its handshake
  } cases[] = {
      {"http", "nothing received for 1s (stall time-out)"},
      {"https", "no connection within 1s (connect time-out)"},
  };
  for (const auto& c : cases) {
    // The context is only a safety net, far beyond both time-outs.
    auto ctx = Context::background().withTimeout(30s);
    HttpRequest request{.url = server.url(c.scheme), .connectTimeout = 1s, .stallTimeout = 1s};
    auto got = HttpResponse::open(ctx, request);
    ASSERT_FALSE(got) << c.scheme;
    EXPECT_EQ(got.error().message(), "GET " + quote(request.url) + ": " + c.want) << c.scheme;
  }
}

TEST(HttpClient, UrlParts) {
  auto p = parseUrl("HTTPS://hub.example:8443/api");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "hub.example");
  EXPECT_FALSE(parseUrl("no scheme here"));
}
