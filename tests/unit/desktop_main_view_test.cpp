// What one refresh does to the window: the four states, the token-editing
// view, the address rows across a disconnect, and the version lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/main_view.h"
#include "desktop/token_file.h"

namespace nolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh temporary XDG_CONFIG_HOME, so the token file that setToken writes or
// removes lives there.
class MainViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nolvane-view-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns it.
    dir_ = ::mkdtemp(tmpl);
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Restores the caller's XDG_CONFIG_HOME, or unsets it when it was unset before.
    saved_ ? ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // This fs::remove overload returns false for a file that is already missing, so removing twice
  // does not throw.
  void setToken(bool saved) {
    if (saved) ASSERT_TRUE(saveGuiToken("tok-1"));
    else fs::remove(tokenFile());
  }

  std::string dir_;
  std::optional<std::string> saved_;
};

// rx feeds the received-bytes counter, so a later sample can show a rate. The addresses carry
// prefix lengths that the view strips.
AgentStatus connectedStatus(uint64_t rx = 0) {
  AgentStatus s;
  s.running = s.connected = true;
  s.version = "abc+2026-12-01-10-00";
  s.account = "ada@example.org";
  s.device = "laptop";
  s.addresses = {"10.77.0.5/32", "2001:db8:1400:12::5/128", "2001:db8:1400:ffff::12:5/128"};
  s.rxBytes = rx;
  return s;
}

// Each case sets the token file, the editing flag, whether the query failed and whether the status
// is connected. It then checks every visible part the state drives.
TEST_F(MainViewTest, StatesFollowTheQueryTheConnectionTheTokenAndEditing) {
  struct Case {
    const char* name;
    bool failed, connected, token, editing;
    const char* text;
    Rgba colour;
    bool green;
    bool tokenCard, identity, metrics;
    const char* button;
  };
  const Rgba muted = palette::kMuted, amber = palette::kAmber, dark = palette::kDark;
  for (const Case& c : {
           Case{"not set up", false, false, false, false, "○ NOT SET UP", muted, false, true, false, false, "Connect"},
           Case{"disconnected", false, false, true, false, "○ DISCONNECTED", amber, false, false, true, false, "Connect"},
           Case{"connected", false, true, true, false, "● CONNECTED", dark, true, false, true, true, "Disconnect"},
           Case{"connected, no token saved", false, true, false, false, "● CONNECTED", dark, true, true, false, true,
                "Disconnect"},
           Case{"connected, editing the token", false, true, true, true, "● CONNECTED", dark, true, true, false, false,
                "Disconnect"},
           // A failed query that still printed a connected record is not trusted.
           Case{"status unknown", true, true, true, false, "STATUS UNKNOWN", muted, false, false, true, false, "Connect"},
           Case{"status unknown, no token", true, false, false, false, "STATUS UNKNOWN", muted, false, true, false, false,
                "Connect"},
       }) {
    setToken(c.token);
    Ui ui;
    ui.editingToken = c.editing;
    MainView v;
    StatusUpdate u;
    if (c.failed) u.error = Error("exit status 1");
    // The disconnected status is running but not connected.
    u.status = c.connected ? connectedStatus() : AgentStatus{.running = true};
    // The final false says that no update is running. The return value names the tray icon.
    std::string icon = apply(ui, v, u, false);
    EXPECT_EQ(v.statusText, c.text) << c.name;
    EXPECT_EQ(v.statusColour, c.colour) << c.name;
    EXPECT_EQ(v.pillFill, c.green ? palette::kGreen : palette::kCard) << c.name;
    EXPECT_EQ(v.pillStroke, c.green ? palette::kGreen : palette::kLine) << c.name;
    EXPECT_EQ(icon, c.green ? "connected" : "disconnected") << c.name;
    EXPECT_EQ(v.tokenShown, c.tokenCard) << c.name;
    EXPECT_EQ(v.identityShown, c.identity) << c.name;
    EXPECT_EQ(v.metricsShown, c.metrics) << c.name;
    EXPECT_EQ(v.connectCaption, c.button) << c.name;
    // Only the Connect caption is drawn with the accent.
    EXPECT_EQ(v.connectAccent, std::string(c.button) == "Connect") << c.name;
    EXPECT_EQ(ui.connected, c.green) << c.name;
  }
}

TEST_F(MainViewTest, DisconnectClearsAddressesAndChartButKeepsTheIdentity) {
  setToken(true);
  Ui ui;
  MainView v;
  const auto t0 = Clock::now();
  // Two connected samples 4 s apart. 8000 bytes over 4 s is about 1.95 KB/s, shown as "2 KB/s",
  // and 9000 bytes shows as "8.8 KB".
  apply(ui, v, {.status = connectedStatus(1000)}, false, t0);
  apply(ui, v, {.status = connectedStatus(9000)}, false, t0 + 4s);
  EXPECT_EQ(v.pubVal, "2001:db8:1400:12::5");
  EXPECT_EQ(v.locVal, "10.77.0.5");
  EXPECT_EQ(v.tun6Val, "2001:db8:1400:ffff::12:5");
  EXPECT_EQ(v.acctVal, "ada@example.org");
  EXPECT_EQ(v.planVal, kDash);  // empty in the status
  EXPECT_EQ(v.rxVal, "8.8 KB  (2 KB/s)");
  EXPECT_EQ(ui.chart.size(), 1u);
  EXPECT_EQ(ui.shown().publicAddr, "2001:db8:1400:12::5");

  // A running status with no connection clears the addresses, the chart and the previous
  // timestamp, but keeps the account and device shown before.
  apply(ui, v, {.status = {.running = true}}, false, t0 + 8s);
  EXPECT_EQ(v.pubVal, kDash);
  EXPECT_EQ(v.locVal, kDash);
  EXPECT_EQ(v.tun6Val, kDash);
  EXPECT_EQ(v.acctVal, "ada@example.org");
  EXPECT_EQ(v.devVal, "laptop");
  EXPECT_EQ(ui.chart.size(), 0u);
  EXPECT_FALSE(ui.prevStamp);
  EXPECT_EQ(ui.shown().publicAddr, "");

  // Connected again: the first sample has nothing to compare with.
  apply(ui, v, {.status = connectedStatus(20000)}, false, t0 + 12s);
  // 20000 bytes is 19.53 KB. The rate is 0 because the disconnect cleared the previous sample.
  EXPECT_EQ(v.rxVal, "19.5 KB  (0 B/s)");
  EXPECT_EQ(ui.chart.size(), 0u);
}

TEST_F(MainViewTest, VersionLinesAndTheUpdateButton) {
  setToken(true);
  Ui ui;
  MainView v;
  StatusUpdate u{.status = connectedStatus()};
  apply(ui, v, u, false);
  // latestCli is empty, so behind reports false and both lines say up to date.
  EXPECT_EQ(v.agentVer, "Agent: 2026-12-01  ✓ up to date");  // no answer from the hub yet
  EXPECT_EQ(v.appVer, "App: " + shortVer(desktopVersion()) + "  ✓ up to date");
  EXPECT_EQ(v.updateCaption, "Check for updates");

  u.latestCli = "def+2026-12-10-08-00";
  apply(ui, v, u, false);
  EXPECT_EQ(v.agentVer, "Agent: 2026-12-01  ⚠ update available");
  // The caption shows shortVer of the latest CLI, which is a later day than the agent's
  // 2026-12-01.
  EXPECT_EQ(v.updateCaption, "Update agent → 2026-12-10");
  EXPECT_TRUE(v.updateEnabled);

  // While an update runs the button keeps what the handler set.
  v.updateCaption = "Updating…";
  v.updateEnabled = false;
  // true marks an update as running, so apply leaves updateCaption and updateEnabled as the
  // handler set them.
  apply(ui, v, u, true);
  EXPECT_EQ(v.updateCaption, "Updating…");
  EXPECT_FALSE(v.updateEnabled);

  // With an error and no status the agent version is empty. shortVer gives "unknown", and behind
  // is false for an empty current.
  apply(ui, v, {.error = Error("agent missing"), .latestCli = u.latestCli}, false);
  EXPECT_EQ(v.agentVer, "Agent: unknown  ✓ up to date");
  EXPECT_EQ(v.updateCaption, "Check for updates");
  EXPECT_TRUE(v.updateEnabled);
}

}  // namespace
}  // namespace nolvane::desktop
