// The enrolment call against the real development hub on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "agent/hub_client.h"
#include "agent/version.h"
#include "build_settings.h"
#include "support/devhub.h"

namespace nolvane::agent {
namespace {

using nolvane::testing::DevHub;
using namespace std::chrono_literals;

const std::string kKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

class HubClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new DevHub({"--tokens=tok-a,tok-b,tok-c"}); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override { hub_->control("/_control/reset", "{}"); }

  static Result<BootstrapResponse> call(const std::string& token, const std::string& key = kKey, bool force = false,
                                    Duration limit = 15s) {
    return bootstrap(Context::background().withTimeout(limit), hub_->httpUrl(), token, key, force);
  }

  static DevHub* hub_;
};
DevHub* HubClientTest::hub_ = nullptr;

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(HubClientTest, SendsCompactBodyInKeyOrderAndEachHeaderOnce) {
  auto rec = call("tok-a");
  ASSERT_TRUE(rec) << rec.error().message();

  Json seen = hub_->control("/_control/last-bootstrap");
  std::string want = "{\"arch\":\"" + std::string(build::kArch) + "\",\"force_rebind\":false,\"hostname\":" + Json(hostName()).dump() +
                     ",\"os\":\"linux\",\"public_key\":\"" + kKey + "\",\"version\":" +
                     Json(buildVersion()).dump() + "}";
  EXPECT_EQ(seen["body"], want);

  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& h : seen["headers"]) headers[h[0].get<std::string>()].push_back(h[1].get<std::string>());
  EXPECT_EQ(headers["Content-Type"], std::vector<std::string>{"application/json"});
  EXPECT_EQ(headers["Authorization"], std::vector<std::string>{"Bearer tok-a"});
  EXPECT_EQ(headers["X-Nolvane-Agent-Caps"], std::vector<std::string>{"routes-split"});
  EXPECT_FALSE(headers.contains("Expect"));
}

TEST_F(HubClientTest, ReadsTheHubsRecord) {
  auto rec = call("tok-b");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_FALSE(rec->deviceId.empty());
  EXPECT_EQ(rec->hubEndpoint, "127.0.0.1:51820");
  EXPECT_EQ(rec->hubPublicKey.size(), 44u);
  ASSERT_EQ(rec->addresses.size(), 3u);
  EXPECT_EQ(rec->addresses[2].substr(0, 6), "10.66.");
  EXPECT_EQ(rec->dns, std::vector<std::string>{"10.66.0.1"});
  EXPECT_FALSE(rec->routes.empty());
}

TEST_F(HubClientTest, HttpsTrustsOnlyTheConfiguredBundle) {
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  auto ctx = Context::background().withTimeout(15s);
  auto untrusted = bootstrap(ctx, hub_->httpsUrl(), "tok-a", kKey, false);
  ASSERT_FALSE(untrusted);
  EXPECT_FALSE(findHttpError(untrusted.error())) << untrusted.error().message();

  ::setenv("SSL_CERT_FILE", hub_->caFile().c_str(), 1);
  auto trusted = bootstrap(ctx, hub_->httpsUrl(), "tok-a", kKey, false);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_FALSE(trusted->deviceId.empty());
}

// How a fault switched on at the hub comes back from bootstrap.
struct FaultCase {
  const char* name;
  Json faults;
  int wantStatus;            // an HttpError with this status; 0: none
  std::string wantBody;      // its body
  const char* wantErrStart;  // otherwise an error starting so; nullptr: success
  const char* wantDeviceId;  // on success
};

TEST_F(HubClientTest, AnswersOtherThan200AndBadRecords) {
  const std::string longBody = std::string(4095, 'e') + " " + std::string(100, 'f');
  const std::string paddedBody = std::string(10, ' ') + std::string(5000, 'b');
  const FaultCase cases[] = {
      {"201 with a valid record", {{"status", 201}}, 201, "", nullptr, nullptr},
      {"409 trimmed", {{"status", 409}, {"body", "   conflict\n"}}, 409, "conflict", nullptr, nullptr},
      {"cut at 4096 before trimming", {{"status", 500}, {"body", longBody}}, 500, std::string(4095, 'e'), nullptr,
       nullptr},
      {"cut then trimmed", {{"status", 502}, {"body", paddedBody}}, 502, std::string(4086, 'b'), nullptr, nullptr},
      {"empty error body", {{"status", 503}, {"body", ""}}, 503, "", nullptr, nullptr},
      {"not JSON", {{"body", "<html>oops</html>"}}, 0, "", "decode: ", nullptr},
      {"JSON but not an object", {{"body", "[1,2]"}}, 0, "", "decode: ", nullptr},
      {"mtu of the wrong type", {{"body", "{\"device_id\":\"9\",\"mtu\":\"1400\"}"}}, 0, "", "decode: ", nullptr},
      {"oversized record", {{"body_size", 2 << 20}}, 0, "", "decode: ", nullptr},
      {"device_id as number", {{"device_id", "number"}}, 0, "", nullptr, "*"},
      {"device_id null", {{"device_id", "null"}}, 0, "", nullptr, "0"},
      {"device_id fraction", {{"device_id", "fraction"}}, 0, "", "decode: ", nullptr},
      {"device_id boolean", {{"device_id", "bool"}}, 0, "", "decode: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->setFaults(c.faults);
    auto rec = call("tok-a");
    if (c.wantStatus) {
      ASSERT_FALSE(rec);
      auto he = findHttpError(rec.error());
      ASSERT_TRUE(he) << rec.error().message();
      EXPECT_EQ(he->status, c.wantStatus);
      if (c.wantStatus == 201) {
        EXPECT_NE(he->body.find("\"device_id\""), std::string::npos);
      } else {
        EXPECT_EQ(he->body, c.wantBody);
      }
      EXPECT_EQ(rec.error().message(), fmt::format("HTTP {}: {}", he->status, he->body));
    } else if (c.wantErrStart) {
      ASSERT_FALSE(rec);
      EXPECT_TRUE(rec.error().message().starts_with(c.wantErrStart)) << rec.error().message();
      EXPECT_FALSE(findHttpError(rec.error()));
    } else {
      ASSERT_TRUE(rec) << rec.error().message();
      if (std::string(c.wantDeviceId) == "*") {
        EXPECT_TRUE(!rec->deviceId.empty() && rec->deviceId.find_first_not_of("0123456789") == std::string::npos)
            << rec->deviceId;
      } else {
        EXPECT_EQ(rec->deviceId, c.wantDeviceId);
      }
    }
  }
}

TEST_F(HubClientTest, DeviceBoundToAnotherKeyIs409UntilForced) {
  const std::string other = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  ASSERT_TRUE(call("tok-c", kKey));
  auto conflict = call("tok-c", other);
  ASSERT_FALSE(conflict);
  auto he = findHttpError(Error::wrap("hub attach", conflict.error()));  // found through a wrap too
  ASSERT_TRUE(he);
  EXPECT_EQ(he->status, 409);
  EXPECT_FALSE(he->body.empty());

  auto forced = call("tok-c", other, true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_NE(hub_->control("/_control/last-bootstrap")["body"].get<std::string>().find("\"force_rebind\":true"),
            std::string::npos);
  EXPECT_TRUE(call("tok-c", other));
}

TEST_F(HubClientTest, UnknownTokenIsAnHttpError) {
  auto rec = call("no-such-token");
  ASSERT_FALSE(rec);
  auto he = findHttpError(rec.error());
  ASSERT_TRUE(he);
  EXPECT_EQ(he->status, 401);
}

TEST_F(HubClientTest, CancellationEndsAPendingCall) {
  hub_->setFaults({{"delay_ms", 30000}});
  Context ctx = Context::background().withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto rec = bootstrap(ctx, hub_->httpUrl(), "tok-a", kKey, false);
  canceller.join();
  ASSERT_FALSE(rec);
  EXPECT_TRUE(rec.error().is(ErrorKind::Cancelled)) << rec.error().message();
  EXPECT_EQ(rec.error().message(), "Post \"" + hub_->httpUrl() + "/api/v1/bootstrap\": context canceled");

  auto late = call("tok-a", kKey, false, 300ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorKind::Deadline)) << late.error().message();
}

TEST(HubClient, UnusableAddressesAndTokensFailBeforeSending) {
  struct Case {
    std::string server, token, wantStart, mustNotContain;
  } cases[] = {
      {"", "t", "parse \"/api/v1/bootstrap\": ", ""},
      {"ftp://127.0.0.1:1", "t", "Post \"ftp://127.0.0.1:1/api/v1/bootstrap\": unsupported protocol scheme", ""},
      {"http://127.0.0.1:1", "secret\r\nX-Evil: 1", "Post \"http://127.0.0.1:1/api/v1/bootstrap\": ", "secret"},
      {"http://user:hunter2@127.0.0.1:1", "t", "Post \"http://user:xxxxx@127.0.0.1:1/api/v1/bootstrap\": ",
       "hunter2"},
      // The token goes out only over TLS unless the hub is on this machine.
      {"http://192.0.2.1", "t",
       "Post \"http://192.0.2.1/api/v1/bootstrap\": refusing to send the device token over plain http to "
       "\"192.0.2.1\": use an https:// hub URL",
       ""},
      {"HTTP://hub.example:8080", "t",
       "Post \"HTTP://hub.example:8080/api/v1/bootstrap\": refusing to send the device token over plain http", ""},
      {"http://[2001:db8::1]", "t", "Post \"http://[2001:db8::1]/api/v1/bootstrap\": refusing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto rec = bootstrap(Context::background().withTimeout(10s), c.server, c.token, kKey, false);
    ASSERT_FALSE(rec);
    EXPECT_TRUE(rec.error().message().starts_with(c.wantStart)) << rec.error().message();
    if (!c.mustNotContain.empty()) {
      EXPECT_EQ(rec.error().message().find(c.mustNotContain), std::string::npos);
    }
    EXPECT_FALSE(findHttpError(rec.error()));
  }
}

// Loopback is the one place plain http may carry the token; the scheme's
// letter case does not matter.
TEST_F(HubClientTest, PlainHttpOnlyToLoopbackInAnyCase) {
  std::string url = hub_->httpUrl();  // http://127.0.0.1:PORT
  for (std::string scheme : {"HTTP", "Http"}) {
    auto rec = bootstrap(Context::background().withTimeout(15s), scheme + url.substr(4), "tok-a", kKey, false);
    EXPECT_TRUE(rec) << rec.error().message();
  }
  auto localhost = bootstrap(Context::background().withTimeout(15s),
                             "http://localhost" + url.substr(url.rfind(':')), "tok-a", kKey, false);
  EXPECT_TRUE(localhost || !localhost.error().message().contains("refusing")) << localhost.error().message();
}

// The hub's error text reaches the terminal and the log: without controls.
TEST_F(HubClientTest, ErrorBodiesLoseTerminalControls) {
  hub_->setFaults({{"status", 403}, {"body", "bad\x1b]0;pwned\x07 token\xc2\x9b" "2J\n2026/01/01 forged\xc2\x85 end"}});
  auto rec = call("tok-a");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "HTTP 403: bad]0;pwned token2J2026/01/01 forged end");
  EXPECT_EQ(findHttpError(rec.error())->status, 403);
}

// One HTTP answer written raw on a loopback socket, then the connection is
// closed: a body shorter than announced.
class CutAnswerServer {
 public:
  explicit CutAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      // The whole request (headers and the announced body) before answering.
      for (;;) {
        auto end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = req.find("Content-Length: ");
          size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= end + 4 + want) break;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    });
  }
  ~CutAnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HubClient, CutErrorBodyStillGivesTheStatus) {
  struct Case {
    const char* name;
    std::string answer;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"409, part of the body", "HTTP/1.1 409 Conflict\r\nContent-Length: 500\r\n\r\n  already bound to an", 409,
       "already bound to an"},
      {"409, no body at all", "HTTP/1.1 409 Conflict\r\nContent-Length: 500\r\n\r\n", 409, ""},
      {"500, chunked and cut", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbroke\r\n", 500, "broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CutAnswerServer server(c.answer);
    auto rec = bootstrap(Context::background().withTimeout(10s), server.url(), "t", kKey, false);
    ASSERT_FALSE(rec);
    auto he = findHttpError(rec.error());
    ASSERT_TRUE(he) << rec.error().message();
    EXPECT_EQ(he->status, c.wantStatus);
    EXPECT_EQ(he->body, c.wantBody);
  }
  // A 200 cut short is no record: a transport failure, not an HttpError.
  CutAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"device_id\":");
  auto rec = bootstrap(Context::background().withTimeout(10s), server.url(), "t", kKey, false);
  ASSERT_FALSE(rec);
  EXPECT_FALSE(findHttpError(rec.error())) << rec.error().message();
}

TEST(HubClient, RequestBodyHoldsExactlySixKeysInOrder) {
  Json j = Json::parse(bootstrapRequestBody("h1", "K", true));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "force_rebind", "hostname", "os", "public_key", "version"}));
  EXPECT_EQ(bootstrapRequestBody("h1", "K", true),
            "{\"arch\":\"" + std::string(build::kArch) + "\",\"force_rebind\":true,\"hostname\":\"h1\",\"os\":\"linux\",\"public_key\":\"K\","
            "\"version\":" + Json(buildVersion()).dump() + "}");
}

// confirmRebind run in a child process in a new session, with standard input
// on /dev/null and, when an answer is given, a pseudo-terminal as its
// controlling terminal on which the answer is typed.
struct PromptRun {
  int result = -1;       // 1 yes, 0 no, -1 the child did not finish
  std::string terminal;  // what appeared on the terminal
  std::string err;       // what appeared on standard error
};

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

PromptRun promptInChild(const std::optional<std::string>& answer) {
  int errPipe[2];
  EXPECT_EQ(::pipe(errPipe), 0);
  int master = -1, slave = -1;
  if (answer) {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (answer) ::ioctl(slave, TIOCSCTTY, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::_exit(confirmRebind() ? 10 : 20);
  }
  ::close(errPipe[1]);
  if (answer) {
    ::close(slave);
    EXPECT_EQ(::write(master, answer->data(), answer->size()), static_cast<ssize_t>(answer->size()));
  }
  PromptRun r;
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.result = WEXITSTATUS(status) == 10 ? 1 : WEXITSTATUS(status) == 20 ? 0 : -1;
  }
  r.err = drain(errPipe[0]);
  ::close(errPipe[0]);
  if (answer) {
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    r.terminal = drain(master);
    ::close(master);
  }
  return r;
}

TEST(ConfirmRebind, AsksOnTheTerminalNotStandardInput) {
  struct Case {
    std::string typed;
    int want;
  } cases[] = {{"y\n", 1}, {"Yes\n", 1}, {"  yES please \n", 1}, {"\n", 0}, {"n\n", 0}, {"ok\n", 0}, {" no y\n", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    PromptRun r = promptInChild(c.typed);
    EXPECT_EQ(r.result, c.want);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.terminal.find("nolvane: this device is already registered under a different WireGuard key."),
              std::string::npos)
        << r.terminal;
    EXPECT_NE(r.terminal.find("re-bind to THIS machine. The old install (if any) will stop working."),
              std::string::npos);
    EXPECT_NE(r.terminal.find("Re-bind now? Type y and press Enter (anything else cancels): "), std::string::npos);
  }
}

TEST(ConfirmRebind, WithoutATerminalExplainsAndDeclines) {
  PromptRun r = promptInChild(std::nullopt);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err,
            "\nnolvane: device is already bound to a different key, and no TTY is available\n"
            "         for the confirmation prompt. Re-run nolvane with --force-rebind to replace.\n");
}

}  // namespace
}  // namespace nolvane::agent
