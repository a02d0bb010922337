/*
 * Exercises the supervisor's helper functions and its SupervisorSteps, driven against a tunnel
 * that records every call. handshakeReport turns the last handshake time into log lines, keeping a
 * first-handshake flag and the monotonic time of the last stale warning in state the caller owns.
 * serviceStatusText builds the one-line service status, and netFingerprint summarises host
 * interfaces. SupervisorSteps wraps a Context, a State, a state-file path and a SupervisedTunnel;
 * the tests call its timer steps by hand while LogCapture collects the logged lines. The refresh
 * tests share one development hub process across the suite.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "agent/supervise.h"
#include "agent/hub_client.h"
#include "base/fs.h"
#include "support/devhub.h"
#include "unit/tunnel_testlog.h"

namespace nolvane::agent {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;
using Lines = std::vector<std::string>;
using nolvane::testing::DevHub;

// A default SysTime means no handshake: the report says waiting and leaves first false. The first
// real handshake adds a one-time line naming the endpoint before the regular OK line, and sets
// first. Ages are cut to whole seconds, so 180.9 s prints as 3m0s and is not stale.
TEST(HandshakeReport, WaitingThenFirstThenOk) {
  bool first = false;
  std::optional<Clock::time_point> warned;
  SysTime now(1'800'000'000s);
  Clock::time_point mono(1h);
  EXPECT_EQ(handshakeReport(SysTime{}, now, mono, "", first, warned), Lines{"hub: waiting for first handshake"});
  EXPECT_FALSE(first);
  EXPECT_EQ(handshakeReport(now - 5s, now, mono, "172.31.0.1:51820", first, warned),
            (Lines{"hub: first handshake OK (endpoint=172.31.0.1:51820)", "hub: handshake OK · last contact 5s ago"}));
  EXPECT_TRUE(first);
  // Exactly 180 seconds is still OK; the age is cut to whole seconds.
  EXPECT_EQ(handshakeReport(now - 180s - 900ms, now, mono, "", first, warned),
            Lines{"hub: handshake OK · last contact 3m0s ago"});
  EXPECT_FALSE(warned);
}

// Stale means over 180 s. The first stale report gives three WARN lines and stores the monotonic
// time in warned; later reports stay silent until more than 300 s of monotonic time has passed.
// Here the warning comes at boot+181 s, stays silent at 481 s and warns again at 482 s. After
// that, 490 s is silent and 783 s, 301 s later, warns.
TEST(HandshakeReport, StaleWarningAtOnceThenAtMostEveryFiveMinutes) {
  bool first = true;
  std::optional<Clock::time_point> warned;
  SysTime hs(1'800'000'000s);
  // The monotonic clock starts at boot: a daemon started at boot is only
  // seconds past its zero, and must still warn at once.
  Clock::time_point boot(20s);
  // Moves the wall and monotonic clocks forward together by the same amount past the handshake.
  auto stale = [&](std::chrono::seconds after) {
    return handshakeReport(hs, hs + after, boot + after, "", first, warned);
  };
  auto at181 = stale(181s);
  ASSERT_EQ(at181.size(), 3u);
  EXPECT_EQ(at181[0], "WARN: hub: handshake stale by 3m1s — tunnel may be silently broken");
  EXPECT_EQ(at181[2], "WARN:   change, hub-side rotation, or NAT timeout. Recovering at next tick.");
  EXPECT_TRUE(stale(211s).empty());
  EXPECT_TRUE(stale(481s).empty());  // exactly 300 s after the warning
  EXPECT_EQ(stale(482s).size(), 3u);
  EXPECT_EQ(warned, boot + 482s);
  // The wall clock stepped back an hour: the warning interval is unaffected.
  EXPECT_TRUE(handshakeReport(hs - 1h, hs + 490s - 1h, boot + 490s, "", first, warned).empty());
  EXPECT_EQ(handshakeReport(hs - 1h, hs + 783s - 1h, boot + 783s, "", first, warned).size(), 3u);
}

// Without a handshake the text says it is waiting. Up to 180 s it lists the transport and the
// addresses joined by ", ", and past that it says stale. An empty transport prints as udp.
TEST(ServiceStatusText, WaitingConnectedStaleAndCleanedHubTexts) {
  SysTime now(1'800'000'000s);
  const Lines addrs{"10.66.0.2/32", "2001:db8:1400::5/128"};
  EXPECT_EQ(serviceStatusText(SysTime{}, now, "nolvane0", "udp", addrs),
            "nolvane0 up, waiting for the hub's first handshake");
  EXPECT_EQ(serviceStatusText(now - 180s, now, "nolvane0", "tcp", addrs),
            "connected on nolvane0 over tcp: 10.66.0.2/32, 2001:db8:1400::5/128");
  EXPECT_EQ(serviceStatusText(now - 181s, now, "nolvane0", "udp", addrs), "nolvane0: hub handshake stale, recovering");
  // A hub-supplied address cannot break the one-line protocol.
  EXPECT_EQ(serviceStatusText(now, now, "nolvane0", "", {"10.66.0.2/32\nREADY=1"}),
            "connected on nolvane0 over udp: 10.66.0.2/32READY=1");
}

// The fingerprint is a list of name=value items separated by commas. The test splits them back,
// checks they are sorted and that loopback is absent, then passes the first item's name to confirm
// that interface is left out too. The values depend on the host, so only the shape is checked.
TEST(NetFingerprint, LeavesOutTheNamedInterfaceAndIsSorted) {
  // Loopback is always left out; whatever else this host has is sorted.
  std::string all = netFingerprint("");
  EXPECT_EQ(all.find("lo="), std::string::npos);
  std::vector<std::string> items;
  // Splits at each comma; the last item runs to the end of the string.
  for (size_t i = 0; i < all.size();) {
    size_t j = all.find(',', i);
    items.push_back(all.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
  if (!items.empty() && !all.empty()) {
    std::string name = items.front().substr(0, items.front().find('='));
    EXPECT_EQ(netFingerprint(name).find(name + "="), std::string::npos);
  }
}

// A tunnel stand-in that records what the steps asked of it.
class FakeTunnel : public SupervisedTunnel {
 public:
  std::string realName() const override { return "nolvane9"; }
  // stats() reports a fixed endpoint and the current handshake field, so status code sees the same
  // time that lastHandshake() returns.
  tunnel::TransferStats stats() const override { return {.endpoint = "192.0.2.1:51820", .lastHandshake = handshake}; }
  SysTime lastHandshake() const override { return handshake; }
  // Records ctx.remaining(1h), so tests can check which time budget the step gave the lookup, and
  // fails with a lookup error when resolveFails is set.
  Status setEndpoint(const Context& ctx) override {
    resolveBudgets.push_back(ctx.remaining(1h));
    if (resolveFails) return failf("lookup hub.example: no such host");
    return {};
  }
  // Counts re-binds and clears lost, as a successful re-open would.
  Status rebind() override {
    ++rebinds;
    lost = false;
    return {};
  }
  bool transportLost() const override { return lost; }
  // Records every address list it is asked to apply and reports it as changed.
  tunnel::SyncResult syncAddresses(const std::vector<IpPrefix>& addrs) override {
    synced.push_back(addrs);
    return {.changed = true};
  }

  // A default SysTime means no handshake yet.
  SysTime handshake{};
  bool resolveFails = false;
  bool lost = false;
  int rebinds = 0;
  std::vector<Duration> resolveBudgets;
  std::vector<std::vector<IpPrefix>> synced;
};

// A minimal state naming the same interface the tunnel reports.
State plainState() {
  State st;
  st.interface = "nolvane9";
  return st;
}

bool has(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// The 2-minute timer: a stale handshake is recovered (re-bind and a 10 s
// re-resolution); a fresh one, or none yet, only re-resolves within 5 s.
TEST(SupervisorSteps, ReresolveRecoversOnlyAStaleHandshake) {
  // The stale cases expect a heal with a 10 s lookup budget, and the rest a plain 5 s re-resolve.
  // A failing lookup adds one warning in either case.
  struct Case {
    const char* name;
    Duration age;  // zero: no handshake yet
    bool resolveFails;
    bool wantHeal;
    const char* wantLine;
  } cases[] = {
      {"never a handshake", Duration::zero(), false, false, nullptr},
      {"never, lookup fails", Duration::zero(), true, false, "WARN: re-resolve endpoint: lookup hub.example: no such host"},
      {"fresh", 30s, false, false, nullptr},
      {"179 s", 179s, false, false, nullptr},
      {"stale", 181s, false, true, "recovering tunnel (handshake stale): re-opening WG sockets + re-resolving hub"},
      {"stale, lookup fails", 600s, true, true, "WARN: re-resolve endpoint during recovery: lookup hub.example: no such host"},
  };
  // A fresh tunnel, state and log capture per case keeps counters from carrying over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTunnel t;
    if (c.age != Duration::zero()) t.handshake = std::chrono::system_clock::now() - c.age;
    t.resolveFails = c.resolveFails;
    State st = plainState();
    SupervisorSteps steps(Context::background(), st, "/nonexistent/state.json", t);
    testlog::LogCapture log;
    // Exactly one setEndpoint call is expected in every case. Its budget must lie within 2 s below
    // the wanted value, allowing for time the step itself used.
    steps.onReresolve();
    EXPECT_EQ(t.rebinds, c.wantHeal ? 1 : 0);
    ASSERT_EQ(t.resolveBudgets.size(), 1u);
    Duration want = c.wantHeal ? 10s : 5s;
    EXPECT_LE(t.resolveBudgets[0], want);
    EXPECT_GT(t.resolveBudgets[0], want - 2s);
    if (c.wantLine) EXPECT_TRUE(has(log.lines(), c.wantLine)) << ::testing::PrintToString(log.lines());
    // Outside a heal, the only line allowed is the lookup warning.
    if (!c.wantHeal) EXPECT_EQ(log.lines().size(), c.resolveFails ? 1u : 0u);
  }
}

// Recoveries are at least 8 s apart on the monotonic clock; the first one
// runs at once, even seconds after boot.
TEST(SupervisorSteps, HealGuardOnTheMonotonicClock) {
  FakeTunnel t;
  State st = plainState();
  SupervisorSteps steps(Context::background(), st, "/nonexistent/state.json", t);
  // Starting the monotonic clock at 3 s, under the 8 s gap, checks that the first heal does not
  // wait for 8 s to pass since zero.
  Clock::time_point mono(3s);
  // Replacing steps.now makes the guard read this hand-driven clock.
  steps.now = [&] { return mono; };
  testlog::LogCapture log;
  EXPECT_TRUE(steps.heal("network change"));
  // A heal 7.999 s after the previous one is refused; at exactly 8 s it is allowed, so the gap is
  // inclusive.
  mono += 7999ms;
  EXPECT_FALSE(steps.heal("network change"));
  mono += 1ms;
  EXPECT_TRUE(steps.heal("handshake stale"));
  // The refused call neither re-binds nor logs, so only two heals show up.
  EXPECT_EQ(t.rebinds, 2);
  EXPECT_EQ(log.lines(), (Lines{"recovering tunnel (network change): re-opening WG sockets + re-resolving hub",
                                "recovering tunnel (handshake stale): re-opening WG sockets + re-resolving hub"}));
}

// The 3-second network tick re-dials a transport that ended on its own,
// without waiting for the handshake to go stale.
TEST(SupervisorSteps, NetTickRecoversALostTransport) {
  FakeTunnel t;
  State st = plainState();
  SupervisorSteps steps(Context::background(), st, "/nonexistent/state.json", t);
  testlog::LogCapture log;
  // A transport that is not lost is left alone.
  steps.onNetTick();
  EXPECT_EQ(t.rebinds, 0);
  t.lost = true;
  // The handshake is still at its default, so only the lost flag can have triggered this heal.
  steps.onNetTick();
  EXPECT_EQ(t.rebinds, 1);
  EXPECT_TRUE(has(log.lines(), "recovering tunnel (transport lost): re-opening WG sockets + re-resolving hub"))
      << ::testing::PrintToString(log.lines());
}

// The 5-minute refresh against the development hub: an assignment the device
// must not take is logged and neither stored nor applied.
class RefreshTest : public ::testing::Test {
 protected:
  // One hub process for the whole suite, started with tok-r as a token it accepts; each test
  // bootstraps against it.
  static void SetUpTestSuite() { hub_ = new DevHub({"--tokens=tok-r"}); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  // Each test gets a directory named by the pid, a state holding a real bootstrap answer from the
  // hub, and a saved state file that later checks compare byte for byte.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nolvane-refresh-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    statePath_ = (dir_ / "state.json").string();
    st_.token = "tok-r";
    st_.server = hub_->httpUrl();
    st_.interface = "nolvane9";
    st_.privateKey = "cHZvlrH6KDttvIUhnELkwMUtOOkhpid7YGQvr3M2HDL=";
    // bootstrap registers the public key derived from the private key and returns the assignment
    // stored in st_.
    auto first = bootstrap(Context::background().withTimeout(10s), st_.server, st_.token,
                           *derivePublic(st_.privateKey), false);
    ASSERT_TRUE(first) << first.error().message();
    st_.bootstrap = *first;
    ASSERT_TRUE(saveState(statePath_, st_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Sets, through the hub's control endpoint, the addresses the next refresh for this token will
  // receive.
  void assign(const std::vector<std::string>& addrs) {
    hub_->control("/_control/addresses", Json{{"token", "tok-r"}, {"addresses", addrs}}.dump());
  }
  // Reads the state file as raw text so changes in formatting would also show up.
  std::string stateFile() const { return *readFile(statePath_); }

  static DevHub* hub_;
  std::filesystem::path dir_;
  std::string statePath_;
  State st_;
};
DevHub* RefreshTest::hub_ = nullptr;

// Each refused list pairs a good address with one bad entry. The refresh logs the change and a
// parse warning, applies nothing to the tunnel, and leaves both the in-memory state and the file
// unchanged. A good list afterwards is applied once, logged and saved.
TEST_F(RefreshTest, RefusedAssignmentKeepsTheStoredState) {
  const std::string before = stateFile();
  const auto stored = st_.bootstrap->addresses;
  // A /0 prefix in either family, loopback and link-local are refused, not only text that fails to
  // parse.
  for (const char* bad : {"10.66.0.5/0", "2001:db8:1400:1::1/0", "127.0.0.1/32", "fe80::1/64", "bogus"}) {
    SCOPED_TRACE(bad);
    assign({"10.66.0.2/32", bad});
    FakeTunnel t;
    SupervisorSteps steps(Context::background(), st_, statePath_, t);
    testlog::LogCapture log;
    steps.bootstrapRefresh();
    auto lines = log.lines();
    // Exactly two lines: the change notice and the refusal naming the bad entry in quotes.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("bootstrap refresh: addresses changed ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(std::string("WARN: parse refreshed addresses: \"") + bad + "\": "))
        << lines[1];
    EXPECT_TRUE(t.synced.empty());
    EXPECT_EQ(st_.bootstrap->addresses, stored);
    EXPECT_EQ(stateFile(), before);
  }

  assign({"10.66.0.77/32"});
  FakeTunnel t;
  SupervisorSteps steps(Context::background(), st_, statePath_, t);
  testlog::LogCapture log;
  steps.bootstrapRefresh();
  ASSERT_EQ(t.synced.size(), 1u);
  EXPECT_EQ(t.synced[0], std::vector<IpPrefix>{*parseIpPrefix("10.66.0.77/32")});
  EXPECT_TRUE(has(log.lines(), "applied refreshed addresses to nolvane9 — device now reachable on the new assignment"));
  // Reloading from disk confirms the accepted list was written, not only kept in memory.
  EXPECT_EQ(loadState(statePath_)->bootstrap->addresses, std::vector<std::string>{"10.66.0.77/32"});
}

}  // namespace
}  // namespace nolvane::agent
