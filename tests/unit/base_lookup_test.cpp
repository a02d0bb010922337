/*
 * Tests lookupHost with the system resolver on inputs that need no network, and with injected
 * BlockingLookup functions that either block on a Gate or fail at once. The stuck-resolver cases
 * check that the caller leaves on cancel or deadline while the resolver still runs. They also
 * check that the resolver's closure is destroyed once it finally returns. The Gate is held through
 * shared_ptr, so the blocked worker's copy keeps it alive after the caller has gone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/lookup.h"

using namespace nolvane;
using namespace std::chrono_literals;

namespace {

// Formats an AF_INET address as a.b.c.d:port and reads anything else as sockaddr_in6, giving
// [v6]:port. In both cases the port is converted from network order.
std::string text(const SockAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&a.ss);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sin6->sin6_port));
}

// A resolver that answers only when the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

BlockingLookup stuckResolver(const std::shared_ptr<Gate>& gate) {
  return [gate](const std::string&, uint16_t port) -> Result<std::vector<SockAddr>> {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    SockAddr a;
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return std::vector<SockAddr>{a};
  };
}

}  // namespace

TEST(Lookup, SystemResolverLiteralsAndHostsFile) {
  // Literals and /etc/hosts only: no query leaves the machine.
  auto v6 = lookupHost(Context::background(), "2001:db8::1", 443);
  ASSERT_TRUE(v6) << v6.error().message();
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(text((*v6)[0]), "[2001:db8::1]:443");

  auto local = lookupHost(Context::background(), "localhost", 80);
  ASSERT_TRUE(local) << local.error().message();
  bool loopback = false;
  for (const auto& a : *local) loopback |= text(a) == "127.0.0.1:80" || text(a) == "[::1]:80";
  EXPECT_TRUE(loopback);
}

// A lookup that never answers: the caller leaves on cancel or deadline, and
// the worker, once it answers, writes only into what it still shares (the
// sanitizer build would catch a write into the caller's gone frame).
TEST(Lookup, CallerLeavesAStuckResolverOnCancelOrDeadline) {
  struct {
    const char* name;
    bool cancel;
    ErrorKind kind;
    const char* err;
  } cases[] = {
      {"cancel", true, ErrorKind::Cancelled, "lookup stuck.example: context canceled"},
      {"deadline", false, ErrorKind::Deadline, "lookup stuck.example: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<Gate>();
    // The weak_ptr observes whether the worker has dropped its copy of the resolver, without
    // extending the gate's life.
    std::weak_ptr<Gate> watch = gate;
    auto ctx = c.cancel ? Context::background().withCancel() : Context::background().withTimeout(100ms);
    std::thread canceller;
    if (c.cancel) canceller = std::thread([ctx] {
      std::this_thread::sleep_for(50ms);
      ctx.cancel();
    });
    auto got = lookupHost(ctx, "stuck.example", 443, stuckResolver(gate));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(c.kind)) << c.name;
    EXPECT_EQ(got.error().message(), c.err);

    // The gate opens only after the caller has returned. The test then drops its own reference, so
    // the worker's copy is the last one left.
    gate->release();
    gate.reset();
    // The worker drops its copy of the resolver (and so the gate) when done.
    for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired()) << c.name << ": the worker never finished";
  }
}

TEST(Lookup, AnswerOrErrorOfTheResolverComesBack) {
  auto gate = std::make_shared<Gate>();
  gate->release();
  auto got = lookupHost(Context::background().withTimeout(5s), "h", 8443, stuckResolver(gate));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(text((*got)[0]), "0.0.0.0:8443");

  BlockingLookup failing = [](const std::string& host, uint16_t) -> Result<std::vector<SockAddr>> {
    return fail(Error("lookup " + host + ": no address associated with hostname", ErrorKind::NotFound));
  };
  auto err = lookupHost(Context::background(), "h", 1, failing);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(ErrorKind::NotFound));

  auto ended = Context::background().withCancel();
  ended.cancel();
  // This resolver fails the test if it is ever called: a context that is already cancelled must
  // end the lookup before any worker starts.
  auto never = lookupHost(ended, "h", 1, [](const std::string&, uint16_t) -> Result<std::vector<SockAddr>> {
    ADD_FAILURE() << "a lookup for an ended context must not start";
    return std::vector<SockAddr>{};
  });
  EXPECT_FALSE(never);
}
