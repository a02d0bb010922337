/*
 * Exercises the agent's status reporting. stripCtrl cleans text that came from the hub.
 * encodeStatus and decodeStatus write and read the status JSON record. publicStatusRecord builds
 * the record the daemon publishes from a saved State plus tunnel transfer stats. commandStatus and
 * humanStatus build what the status command prints, from a configuration directory and a second
 * argument whose first value is the pid. The command tests write state.json with saveState, and
 * sometimes status.json with writeFileAtomic, into a TempDir. They then check which source each
 * field comes from: liveness comes from the passed argument, data from status.json when it
 * decodes, and otherwise from state.json.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/state.h"
#include "agent/status.h"
#include "agent/version.h"
#include "base/fs.h"
#include "base/json.h"
#include "tunnel/tunnel.h"

namespace nolvane::agent {
namespace {

using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Creates a unique directory under /tmp and removes it with everything inside when the test ends;
// file() joins a name onto it.
struct TempDir {
  std::string path;
  TempDir() {
    // The template must be a writable array, because mkdtemp replaces the six X characters in
    // place; a string literal would not do.
    char tmpl[] = "/tmp/agent_status_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const char* name) const { return path + "/" + name; }
};

// A complete bootstrap answer with one IPv4 and one IPv6 address, the clean baseline that later
// tests dirty one field at a time.
BootstrapResponse sampleAnswer() {
  BootstrapResponse b;
  b.deviceId = "42";
  b.name = "lab-box";
  b.hubEndpoint = "hub.example:443";
  b.addresses = {"10.66.0.2/32", "2001:db8:1400::2/128"};
  b.accountEmail = "a@b.example";
  b.plan = "Developer";
  b.planCode = "dev";
  return b;
}

// Each case pairs raw input with the expected output. C0 controls including NUL and DEL are
// dropped, as are C1 controls encoded as two-byte UTF-8 and any byte outside well-formed UTF-8
// (stray continuation bytes, a cut sequence, overlong forms). Valid multi-byte characters,
// including U+00A0 and a four-byte one, pass unchanged.
TEST(StripCtrl, RemovesC0C1AndBrokenUtf8Only) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\nb\rc\td", "abcd"},
      {"\x1b[31mred\x7f", "[31mred"},
      {std::string("nul\0x", 5), "nulx"},
      {"Café Zürich", "Café Zürich"},  // multi-byte UTF-8 untouched
      // C1 controls (U+0080-U+009F) act on some terminals: CSI is U+009B.
      {"a\xc2\x9b" "2Jb\xc2\x80\xc2\x9f\xc2\xa0" "c", "a2Jb\xc2\xa0" "c"},
      // Bytes outside well-formed UTF-8 go: a lone 0x9B is CSI in 8-bit mode.
      {"\xff\x80 high\x9b", " high"},
      {"cut \xc3", "cut "},
      {"overlong \xc1\x9b \xe0\x82\x9b", "overlong  "},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
      {"", ""},
  };
  // Streaming the input into the failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(stripCtrl(c.in), c.want) << c.in;
}

TEST(StatusRecord, EncodesKeysInOrderOmittingEmptyAndEscapingHtml) {
  StatusJson s;
  s.running = true;
  s.version = "1.2.3";
  s.device = "<b>&";
  s.addresses = {"10.66.0.2/32"};
  s.rxBytes = 7;
  EXPECT_EQ(encodeStatus(s),
            "{\n"
            "  \"running\": true,\n"
            "  \"connected\": false,\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"device\": \"\\u003cb\\u003e\\u0026\",\n"
            "  \"addresses\": [\n"
            "    \"10.66.0.2/32\"\n"
            "  ],\n"
            "  \"rx_bytes\": 7\n"
            "}");
}

TEST(StatusRecord, RoundTripsAndIgnoresUnknownKeys) {
  // Aggregate initialisation fills every field in declaration order, so one round trip covers each
  // key, including a counter above 32 bits (1 << 40).
  StatusJson s{true, true, "v", 0, "acc", "dev", "id", "plan", "wsrelay", "tcp", {"a/32", "b/128"},
               1ull << 40, 3, 1700000000, 1700000002};
  auto back = decodeStatus(encodeStatus(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // Keys match without regard to case, so RX_BYTES sets rxBytes, and an unknown key with a nested
  // object value is skipped rather than rejected.
  auto extra = decodeStatus(R"({"running": true, "future_key": {"x": 1}, "RX_BYTES": 9})");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->running);
  EXPECT_EQ(extra->rxBytes, 9u);

  // A value of the wrong type, truncated JSON and a top-level array each make decoding fail.
  EXPECT_FALSE(decodeStatus(R"({"running": "yes"})"));
  EXPECT_FALSE(decodeStatus("{\"running\": tr"));
  EXPECT_FALSE(decodeStatus("[]"));
}

// connected holds only for a handshake under 180 s old: 179 s is connected and 180 s is not. No
// handshake is never connected. running is true here, pid stays 0, and updatedAt is now in
// seconds. lastHandshake is now minus the age, e.g. 1,700,000,000 − 179 = 1,699,999,821, or 0
// without a handshake.
TEST(PublicStatusRecord, ConnectedOnlyForAFreshHandshake) {
  State st;
  st.transport = "udp";
  st.bootstrap = sampleAnswer();
  auto now = SysClock::time_point(1'700'000'000s);
  struct Case {
    std::optional<std::chrono::seconds> age;
    bool connected;
  };
  for (auto c : {Case{std::nullopt, false}, Case{0s, true}, Case{179s, true}, Case{180s, false}, Case{900s, false}}) {
    tunnel::TransferStats ts;
    // A lastHandshake left at its default means no handshake has happened yet.
    if (c.age) ts.lastHandshake = now - *c.age;
    auto rec = publicStatusRecord(st, ts, now);
    // -1 marks the no-handshake case in the failure output.
    EXPECT_EQ(rec.connected, c.connected) << (c.age ? c.age->count() : -1);
    EXPECT_TRUE(rec.running);
    EXPECT_EQ(rec.pid, 0);
    EXPECT_EQ(rec.updatedAt, 1'700'000'000);
    EXPECT_EQ(rec.lastHandshake, c.age ? 1'700'000'000 - c.age->count() : 0);
  }
}

// Every hub-supplied string goes through stripCtrl before it reaches the record, so ESC, BEL, CR
// and LF vanish from the name, transport, addresses and endpoint. The endpoint comes from the
// tunnel stats when they name one, and from the bootstrap answer otherwise.
TEST(PublicStatusRecord, CleansHubTextAndPrefersTheTunnelsEndpoint) {
  State st;
  st.transport = "tc\np";
  auto b = sampleAnswer();
  b.name = "evil\x1b]0;title\x07name";
  b.addresses = {"10.66.0.2/32\n", "2001:db8:1400::2/128"};
  b.hubEndpoint = "hub\r.example:443";
  st.bootstrap = b;
  tunnel::TransferStats ts;
  ts.rxBytes = 10;
  ts.txBytes = 20;
  auto rec = publicStatusRecord(st, ts, SysClock::now());
  // ESC and BEL are dropped, but the printable text between them stays.
  EXPECT_EQ(rec.device, "evil]0;titlename");
  EXPECT_EQ(rec.transport, "tcp");
  EXPECT_EQ(rec.endpoint, "hub.example:443");  // no endpoint from the tunnel
  EXPECT_EQ(rec.addresses, (std::vector<std::string>{"10.66.0.2/32", "2001:db8:1400::2/128"}));
  EXPECT_EQ(rec.account, "a@b.example");
  EXPECT_EQ(rec.deviceId, "42");
  EXPECT_EQ(rec.version, buildVersion());

  ts.endpoint = "wsrelay";
  EXPECT_EQ(publicStatusRecord(st, ts, SysClock::now()).endpoint, "wsrelay");

  // Without a bootstrap answer there is nothing to copy identity from, so device and addresses
  // stay empty.
  st.bootstrap.reset();
  auto bare = publicStatusRecord(st, ts, SysClock::now());
  EXPECT_TRUE(bare.device.empty());
  EXPECT_TRUE(bare.addresses.empty());
}

// Without a status file, identity comes from state.json with zero counters. A readable status file
// supplies data, but its running flag, version and updated_at are not taken from it. A pid marks
// the agent as running, and a corrupt status file is ignored in favour of state.json.
TEST(StatusCommand, JsonLivenessComesFromProcessesAndDataFromTheFile) {
  TempDir d;
  State st;
  st.token = "tok";
  st.transport = "udp";
  st.bootstrap = sampleAnswer();
  // saveState must succeed, or every later expectation would read nothing.
  ASSERT_TRUE(saveState(d.file("state.json"), st));

  // No status file: identity from the state file, no counters.
  auto fromState = commandStatus(d.path, {});
  EXPECT_FALSE(fromState.running);
  EXPECT_FALSE(fromState.connected);
  EXPECT_EQ(fromState.pid, 0);
  EXPECT_EQ(fromState.device, "lab-box");
  EXPECT_EQ(fromState.endpoint, "hub.example:443");
  EXPECT_EQ(fromState.transport, "udp");
  EXPECT_EQ(fromState.rxBytes, 0u);

  // A leftover file written as "not connected" by a dead daemon.
  StatusJson file;
  file.running = true;
  file.connected = false;
  file.version = "old";
  file.device = "from-file";
  file.endpoint = "wsrelay";
  file.rxBytes = 99;
  file.lastHandshake = 123;
  file.updatedAt = 456;
  ASSERT_TRUE(writeFileAtomic(d.file("status.json"), encodeStatus(file), 0644));
  // The file says running, but no pid was passed, so running is false. version becomes this
  // build's, and updated_at is dropped from the output.
  auto dead = commandStatus(d.path, {});
  EXPECT_FALSE(dead.running);
  EXPECT_EQ(dead.device, "from-file");
  EXPECT_EQ(dead.rxBytes, 99u);
  EXPECT_EQ(dead.version, buildVersion());
  EXPECT_EQ(encodeStatus(dead).find("updated_at"), std::string::npos);

  // The second value makes connected true even though the file says not connected, while
  // lastHandshake still comes from the file.
  auto alive = commandStatus(d.path, {4242, 7});
  EXPECT_TRUE(alive.running);
  EXPECT_TRUE(alive.connected);  // from the process list, not the file
  EXPECT_EQ(alive.pid, 4242);
  EXPECT_EQ(alive.lastHandshake, 123);

  // A corrupt status file falls back to the state file.
  ASSERT_TRUE(writeFileAtomic(d.file("status.json"), "{\"running\": tr", 0644));
  EXPECT_EQ(commandStatus(d.path, {}).device, "lab-box");
}

// With neither file, only running, connected and version are printed. Json(buildVersion()).dump()
// yields the version quoted and escaped as the encoder writes it. Passing a pid adds the pid key.
TEST(StatusCommand, JsonWithNothingReadableHasOnlyLiveness) {
  TempDir d;
  EXPECT_EQ(encodeStatus(commandStatus(d.path, {})),
            "{\n  \"running\": false,\n  \"connected\": false,\n  \"version\": " +
                Json(buildVersion()).dump() + "\n}");
  auto alive = encodeStatus(commandStatus(d.path, {12}));
  EXPECT_NE(alive.find("\"pid\": 12"), std::string::npos);
}

// A transportChoice missing from state.json reads as auto. After a pass through publicStatusRecord
// and status.json, the three switch keys follow every older key, and transport comes before
// transport_choice. The human form prints the choice in brackets and the switch time in UTC
// followed by its reason.
TEST(StatusCommand, ShowsTheTransportInUseAndItsLastSwitch) {
  TempDir d;
  State st;
  st.transport = "tcp";
  st.transportSwitchedAt = 1'760'000'000;
  st.transportSwitchReason = "UDP handshake stale for 3m16s, a heal did not help; handshake over the relay OK";
  st.bootstrap = sampleAnswer();
  ASSERT_TRUE(saveState(d.file("state.json"), st));

  // From the state file: a missing choice reads as auto.
  auto fromState = commandStatus(d.path, {});
  EXPECT_EQ(fromState.transport, "tcp");
  EXPECT_EQ(fromState.transportChoice, "auto");
  EXPECT_EQ(fromState.transportSwitchedAt, 1'760'000'000);
  EXPECT_EQ(fromState.transportSwitchReason, st.transportSwitchReason);

  // Through the daemon's file, with the new keys after the old ones.
  st.transportChoice = "auto";
  // Empty transfer stats: only the state's transport fields matter here.
  auto rec = publicStatusRecord(st, {}, SysClock::time_point(1'760'000'100s));
  ASSERT_TRUE(writeFileAtomic(d.file("status.json"), encodeStatus(rec), 0644));
  auto text = encodeStatus(commandStatus(d.path, {7}));
  EXPECT_TRUE(text.ends_with("\"transport_choice\": \"auto\",\n  \"transport_switched_at\": 1760000000,\n"
                             "  \"transport_switch_reason\": \"" + st.transportSwitchReason + "\"\n}")) << text;
  EXPECT_LT(text.find("\"transport\": \"tcp\""), text.find("\"transport_choice\""));

  auto human = humanStatus(d.path, {7});
  EXPECT_TRUE(human.ends_with("transport: tcp (chosen: auto)\n"
                              "switched:  2025-10-09 08:53:20 UTC · " + st.transportSwitchReason + "\n")) << human;
}

// With no pid, only the not-running line is printed. With a pid but no loadable state, the state
// line reports it as not loadable with a reason. Device names are stripped, then quoted with
// escapes, and addresses are stripped too.
TEST(StatusCommand, HumanForm) {
  TempDir d;
  EXPECT_EQ(humanStatus(d.path, {}), "agent:    not running\n");
  auto noState = humanStatus(d.path, {31});
  EXPECT_TRUE(noState.starts_with("agent:    running (pid 31)\nstate:    not loadable (")) << noState;

  State st;
  st.bootstrap = sampleAnswer();
  st.bootstrap->name = "box\n\"1\"";
  st.bootstrap->addresses = {"10.66.0.2/32\x1b", "2001:db8:1400::2/128"};
  ASSERT_TRUE(saveState(d.file("state.json"), st));
  EXPECT_EQ(humanStatus(d.path, {31}),
            "agent:    running (pid 31)\n"
            "account:  a@b.example\n"
            "device:   \"box\\\"1\\\"\" (id 42)\n"
            "plan:     Developer (dev)\n"
            "endpoint: hub.example:443\n"
            "addresses:\n"
            "  - 10.66.0.2/32\n"
            "  - 2001:db8:1400::2/128\n");

  // An empty account omits its line. The plan code appears in brackets only when it is non-empty
  // and not equal to the plan name, and an empty plan name omits the plan line.
  struct PlanCase {
    std::string plan, code, line;
  };
  for (const auto& c : {PlanCase{"Pro", "Pro", "plan:     Pro\n"}, PlanCase{"Pro", "", "plan:     Pro\n"},
                        PlanCase{"", "pro", ""}}) {
    st.bootstrap->plan = c.plan;
    st.bootstrap->planCode = c.code;
    st.bootstrap->name = "";
    st.bootstrap->accountEmail = "";
    ASSERT_TRUE(saveState(d.file("state.json"), st));
    auto out = humanStatus(d.path, {31});
    // The plan line, or its absence, must sit directly between the device and endpoint lines.
    EXPECT_NE(out.find("device:   \"\" (id 42)\n" + c.line + "endpoint:"), std::string::npos) << out;
    EXPECT_EQ(out.find("account:"), std::string::npos);
  }

  // With a state but no bootstrap answer, only the agent line remains.
  st.bootstrap.reset();
  ASSERT_TRUE(saveState(d.file("state.json"), st));
  EXPECT_EQ(humanStatus(d.path, {31}), "agent:    running (pid 31)\n");
}

}  // namespace
}  // namespace nolvane::agent
