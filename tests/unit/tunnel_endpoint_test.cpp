/*
 * Tests resolveEndpoint, which turns a host:port text into a single address:port text, and
 * lookupIpAddrRetry, which retries failing name lookups. Both are run against a scripted Resolver.
 * FakeWorld fills the resolver's three hooks (lookup, sleep and reachable), so each test fixes the
 * lookup answers, records every requested wait and decides which address family has a route.
 * LogCapture collects log lines, so the messages about skipped IPv6 addresses and about retries
 * are checked along with the results. The last tests call the real lookupIpAddr and udpReachable,
 * only with literals, localhost and loopback.
 */
#include <gtest/gtest.h>

#include <set>

#include "tunnel/endpoint.h"
#include "tunnel_testlog.h"

using namespace nolvane;
using namespace nolvane::tunnel;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// .value() throws on a parse failure, so this helper is only for literals the test knows are
// valid.
IpAddr ipAddr(const char* s) { return parseIpAddr(s).value(); }

// A resolver that answers from a script, records its waits and routes only
// the families it is told to.
struct FakeWorld {
  // Must hold at least one answer; lookups counts every call, including calls past the end of the
  // list.
  std::vector<Result<std::vector<IpAddr>>> answers;  // one per attempt; the last repeats
  int lookups = 0;
  std::vector<Duration> waits;
  bool v4Route = true, v6Route = true;

  Resolver resolver() {
    Resolver r;
    r.lookup = [this](const Context&, const std::string&) {
      // The index is clamped to the last answer: with three answers, the fourth and all later
      // lookups get answers[2].
      auto i = std::min<size_t>(static_cast<size_t>(lookups++), answers.size() - 1);
      return answers[i];
    };
    // Records the requested delay and returns at once; it returns false once the context is done,
    // which is how the retry loop learns to stop.
    r.sleep = [this](const Context& ctx, Duration d) {
      waits.push_back(d);
      return !ctx.done();
    };
    // Routing depends on the family alone: any IPv4 address gets v4Route, any IPv6 address gets
    // v6Route, and the port is ignored.
    r.reachable = [this](const IpAddr& ip, uint16_t) { return ip.is4() ? v4Route : v6Route; };
    return r;
  }
};

// The vector converts to a successful Result, standing for a lookup that answered with these
// addresses.
Result<std::vector<IpAddr>> addrs(std::initializer_list<const char*> list) {
  std::vector<IpAddr> out;
  for (auto s : list) out.push_back(ipAddr(s));
  return out;
}

// n appears in the message, so a test can tell which attempt's error was returned.
Result<std::vector<IpAddr>> boom(int n) { return fail(Error("lookup hub.example: temporary failure " + std::to_string(n))); }

}  // namespace

// The first routed IPv6 address wins; each unrouted IPv6 address is skipped with one log line. The
// first routed IPv4 address is used next. With nothing routed, the first IPv4 address is used, and
// an IPv6-only answer is used as is. Mapped addresses count as IPv4 and print dotted. IPv6 results
// are bracketed.
TEST(ResolveEndpoint, PicksFamilyByRoute) {
  struct {
    const char* name;
    const char* in;
    Result<std::vector<IpAddr>> answer;
    bool v4Route, v6Route;
    const char* want;
    Lines lines;
  } cases[] = {
      {"v6 routed", "hub.example:443", addrs({"2001:db8::7", "203.0.113.7"}), true, true, "[2001:db8::7]:443", {}},
      {"no v6 route", "hub.example:443", addrs({"2001:db8::7", "203.0.113.7"}), true, false, "203.0.113.7:443",
       {"endpoint 2001:db8::7: v6 unreachable, trying v4"}},
      {"two AAAA without route", "hub.example:51820", addrs({"2001:db8::7", "203.0.113.7", "2001:db8::8"}), true, false,
       "203.0.113.7:51820",
       {"endpoint 2001:db8::7: v6 unreachable, trying v4", "endpoint 2001:db8::8: v6 unreachable, trying v4"}},
      {"only AAAA without route", "hub.example:443", addrs({"2001:db8::7"}), true, false, "[2001:db8::7]:443",
       {"endpoint 2001:db8::7: v6 unreachable, trying v4"}},
      {"nothing routed: first v4", "hub.example:443", addrs({"2001:db8::7", "203.0.113.7", "203.0.113.8"}), false,
       false, "203.0.113.7:443", {"endpoint 2001:db8::7: v6 unreachable, trying v4"}},
      {"mapped address is v4", "hub.example:443", addrs({"::ffff:203.0.113.7"}), true, true, "203.0.113.7:443", {}},
      {"v4 order kept", "hub.example:443", addrs({"203.0.113.9", "203.0.113.7"}), true, true, "203.0.113.9:443", {}},
  };
  // Each case gets a fresh FakeWorld and LogCapture, so lookup counts and log lines do not carry
  // over from the previous case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.answers = {c.answer};
    w.v4Route = c.v4Route;
    w.v6Route = c.v6Route;
    testlog::LogCapture log;
    auto got = resolveEndpoint(Context::background(), c.in, w.resolver());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// Malformed input is rejected before any lookup, which the zero lookups count confirms. The port
// must be plain decimal digits without a sign and must not exceed 65535.
TEST(ResolveEndpoint, Errors) {
  struct { const char* in; const char* err; } cases[] = {
      {"hub.example", "address hub.example: missing port in address"},
      {"[2001:db8::1]", "address [2001:db8::1]: missing port in address"},
      {"[2001:db8::1:443", "address [2001:db8::1:443: missing ']' in address"},
      {"2001:db8::1:443", "address 2001:db8::1:443: too many colons in address"},
      {"hub.example:https", "invalid port \"https\": invalid syntax"},
      {"hub.example:", "invalid port \"\": invalid syntax"},
      {"hub.example:+443", "invalid port \"+443\": invalid syntax"},
      {"hub.example:-1", "invalid port \"-1\": invalid syntax"},
      {"hub.example:65536", "invalid port \"65536\": value out of range"},
  };
  for (const auto& c : cases) {
    FakeWorld w;
    w.answers = {addrs({"203.0.113.7"})};
    auto got = resolveEndpoint(Context::background(), c.in, w.resolver());
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(w.lookups, 0) << c.in;
  }
}

// An empty answer is an error that names the host.
TEST(ResolveEndpoint, NoAddressAndLookupFailure) {
  FakeWorld empty;
  empty.answers = {std::vector<IpAddr>{}};
  auto got = resolveEndpoint(Context::background(), "hub.example:443", empty.resolver());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no A/AAAA for hub.example");

  // The resolver's own error comes back unwrapped.
  FakeWorld failing;
  // Four failures use up all four attempts, so the error returned is the fourth one, passed
  // through with no added prefix.
  failing.answers = {boom(1), boom(2), boom(3), boom(4)};
  testlog::LogCapture log;
  got = resolveEndpoint(Context::background(), "hub.example:443", failing.resolver());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup hub.example: temporary failure 4");
}

// Only reachable is replaced here; lookup and sleep keep their defaults. Each probe's address and
// port are recorded, showing that the mapped literal is probed in its IPv4 form.
TEST(ResolveEndpoint, LiteralsNeedNoNameLookup) {
  // The real lookup answers literals itself; only the route is faked.
  std::set<std::string> probed;
  Resolver r;
  r.reachable = [&](const IpAddr& ip, uint16_t port) {
    probed.insert(ip.toString() + "/" + std::to_string(port));
    return true;
  };
  EXPECT_EQ(resolveEndpoint(Context::background(), "[2001:db8::1]:443", r).value(), "[2001:db8::1]:443");
  EXPECT_EQ(resolveEndpoint(Context::background(), "203.0.113.7:51820", r).value(), "203.0.113.7:51820");
  EXPECT_EQ(resolveEndpoint(Context::background(), "[::ffff:203.0.113.7]:1", r).value(), "203.0.113.7:1");
  EXPECT_EQ(probed, (std::set<std::string>{"2001:db8::1/443", "203.0.113.7/51820", "203.0.113.7/1"}));
}

// The wait grows by 250 ms per failed attempt: 250 ms after the first failure, 500 ms after the
// second, and then the third lookup succeeds. There is one log line per failure plus one recovery
// line.
TEST(LookupIPAddrRetry, RecoversAfterTransientFailures) {
  FakeWorld w;
  w.answers = {boom(1), boom(2), addrs({"203.0.113.7"})};
  testlog::LogCapture log;
  auto got = lookupIpAddrRetry(Context::background(), "hub.example", w.resolver());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(w.waits, (std::vector<Duration>{250ms, 500ms}));
  EXPECT_EQ(log.lines(),
            (Lines{"resolve hub.example: attempt 1/4 failed (lookup hub.example: temporary failure 1) \u2014 retrying",
                   "resolve hub.example: attempt 2/4 failed (lookup hub.example: temporary failure 2) \u2014 retrying",
                   "resolve hub.example: recovered on attempt 3 after transient resolver error"}));
}

// At most four lookups and three waits (250, 500 and 750 ms). Nothing waits after the last
// failure, and the fourth failure gets no retry line.
TEST(LookupIPAddrRetry, GivesUpAfterFourAttempts) {
  FakeWorld w;
  w.answers = {boom(1), boom(2), boom(3), boom(4)};
  testlog::LogCapture log;
  auto got = lookupIpAddrRetry(Context::background(), "hub.example", w.resolver());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup hub.example: temporary failure 4");
  EXPECT_EQ(w.lookups, 4);
  EXPECT_EQ(w.waits, (std::vector<Duration>{250ms, 500ms, 750ms}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "resolve hub.example: attempt 3/4 failed (lookup hub.example: temporary failure 3) \u2014 retrying");
}

// A success on the first try neither sleeps nor logs.
TEST(LookupIPAddrRetry, FirstAttemptSucceedsQuietly) {
  FakeWorld w;
  w.answers = {addrs({"2001:db8::7"})};
  testlog::LogCapture log;
  ASSERT_TRUE(lookupIpAddrRetry(Context::background(), "hub.example", w.resolver()));
  EXPECT_TRUE(w.waits.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(LookupIPAddrRetry, EndsWithTheContext) {
  // Cancelled before the call: one failed lookup, no retry line.
  FakeWorld w;
  // Already cancelled: the lookup still runs once and its own error comes back, with no retry line
  // written.
  w.answers = {boom(1)};
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  testlog::LogCapture log;
  auto got = lookupIpAddrRetry(ctx, "hub.example", w.resolver());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup hub.example: temporary failure 1");
  EXPECT_EQ(w.lookups, 1);
  EXPECT_TRUE(log.lines().empty());

  // Cancelled during the wait: the context's error, no further lookup.
  FakeWorld w2;
  w2.answers = {boom(1)};
  auto ctx2 = Context::background().withCancel();
  auto r = w2.resolver();
  // This sleep cancels the context itself and then reports it done, so the loop stops after one
  // wait and returns a Cancelled error instead of the lookup's error.
  r.sleep = [&](const Context& c, Duration) {
    ctx2.cancel();
    return !c.done();
  };
  got = lookupIpAddrRetry(ctx2, "hub.example", r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(w2.lookups, 1);
}

TEST(LookupIPAddr, RealResolver) {
  // Literals and /etc/hosts only: no query leaves the machine.
  auto lit = lookupIpAddr(Context::background(), "2001:db8::1");
  ASSERT_TRUE(lit);
  EXPECT_EQ(*lit, std::vector<IpAddr>{ipAddr("2001:db8::1")});

  auto local = lookupIpAddr(Context::background(), "localhost");
  ASSERT_TRUE(local) << local.error().message();
  bool loopback = false;
  for (const auto& a : *local) loopback |= a == ipAddr("127.0.0.1") || a == ipAddr("::1");
  EXPECT_TRUE(loopback);

  // Even for localhost, a cancelled context gives the Cancelled kind with a message naming the
  // host.
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto cancelled = lookupIpAddr(ctx, "localhost");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(cancelled.error().message(), "lookup localhost: context canceled");
}

// udpReachable reports a route for loopback and none for a default-constructed address.
TEST(UdpReachable, LoopbackAndInvalid) {
  EXPECT_TRUE(udpReachable(ipAddr("127.0.0.1"), 9));
  EXPECT_FALSE(udpReachable(IpAddr{}, 9));
}
