/*
 * Turns one StatusUpdate into the MainView texts and colours and the Ui connection state. The pill
 * follows a fixed order: query error, then connected, then saved token, then not set up.
 * Addresses, account and throughput are filled only while connected and cleared otherwise. Version
 * lines compare the agent and the app against the newest known versions, and the tray icon state
 * is returned.
 */
#include "desktop/main_view.h"

#include "desktop/throughput.h"
#include "desktop/token_file.h"
#include "desktop/versions.h"

namespace nolvane::desktop {

namespace {

// Empty values show as a dash.
std::string orDash(const std::string& s) { return s.empty() ? kDash : s; }

std::string suffix(bool isBehind) { return isBehind ? "  ⚠ update available" : "  ✓ up to date"; }

}  // namespace

std::string apply(Ui& ui, MainView& view, const StatusUpdate& update, bool updating, Clock::time_point now) {
  const bool tokenSaved = !loadGuiToken().empty();
  const AgentStatus& st = update.status;
  // A failed query counts as not connected, whatever the status says.
  ui.connected = !update.error && st.connected;

  std::string icon = "disconnected";
  view.pillFill = palette::kCard;
  view.pillStroke = palette::kLine;
  if (update.error) {
    view.statusText = "STATUS UNKNOWN";
    view.statusColour = palette::kMuted;
  } else if (st.connected) {
    view.statusText = "● CONNECTED";
    view.statusColour = palette::kDark;
    view.pillFill = view.pillStroke = palette::kGreen;
    icon = "connected";
  } else if (tokenSaved) {
    view.statusText = "○ DISCONNECTED";
    view.statusColour = palette::kAmber;
  } else {
    view.statusText = "○ NOT SET UP";
    view.statusColour = palette::kMuted;
  }

  const bool editing = ui.editingToken.load();
  // The token card shows when no token is saved or while editing; the identity card shows
  // otherwise.
  view.tokenShown = !tokenSaved || editing;
  view.identityShown = !view.tokenShown;

  if (ui.connected) {
    AddressSlots a = classifyAddrs(st.addresses);
    ShownAddresses shown{orDash(a.public6), orDash(a.tunnel6), orDash(a.tunnel4)};
    ui.setShown(shown);
    view.pubVal = shown.publicAddr;
    view.tun6Val = shown.tunnel6;
    view.locVal = shown.local;
    view.acctVal = orDash(st.account);
    view.devVal = orDash(st.device);
    view.planVal = orDash(st.plan);
    // rx and tx texts change only when metrics are shown; otherwise the previous texts stay.
    ThroughputView t = updateMetrics(ui, st, editing, now);
    view.metricsShown = t.shown;
    if (t.shown) {
      view.rxVal = t.rx;
      view.txVal = t.tx;
    }
  } else {
    ui.setShown({});
    view.pubVal = view.tun6Val = view.locVal = kDash;
    view.metricsShown = false;
    // Clears the previous stamp and the chart so a later connection starts its samples fresh.
    ui.prevStamp.reset();
    ui.chart.reset();
  }

  view.connectCaption = ui.connected ? "Disconnect" : "Connect";
  view.connectAccent = !ui.connected;

  const bool agentBehind = behind(st.version, update.latestCli);
  view.agentVer = "Agent: " + shortVer(st.version) + suffix(agentBehind);
  const std::string own = desktopVersion();
  const bool appBehind = behind(own, update.latestDesktop);
  view.appVer = "App: " + shortVer(own) + suffix(appBehind);
  view.appUpdateShown = appBehind;

  // During an update the button's caption and enabled state are left as they are.
  if (!updating) {
    view.updateEnabled = true;
    view.updateCaption = agentBehind ? "Update agent → " + shortVer(update.latestCli) : "Check for updates";
  }
  return icon;
}

}  // namespace nolvane::desktop
