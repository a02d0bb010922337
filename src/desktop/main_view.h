#pragma once
// What the main window shows, as plain data: every text, colour and
// visibility that one status result decides. The window draws it each frame;
// apply changes it; nothing here touches the toolkit.
#include <string>

#include "desktop/image.h"
#include "desktop/loops.h"
#include "desktop/palette.h"
#include "desktop/view_state.h"

namespace nolvane::desktop {

inline constexpr const char* kDash = "—";

struct MainView {
  // Status pill.
  std::string statusText = "CHECKING…";
  Rgba statusColour = palette::kMuted;
  Rgba pillFill = palette::kCard;
  Rgba pillStroke = palette::kLine;

  // Cards and buttons; before the first status everything shows but the
  // app-update button.
  bool tokenShown = true;
  bool identityShown = true;  // also the Connect and Change token buttons
  bool metricsShown = true;

  std::string pubVal = kDash, locVal = kDash, tun6Val = kDash;
  std::string acctVal = kDash, devVal = kDash, planVal = kDash;
  std::string rxVal = kDash, txVal = kDash;

  std::string connectCaption = "Connect";
  bool connectAccent = true;

  std::string agentVer = "Agent: …";
  std::string appVer = "App: …";
  std::string updateCaption = "Check for updates";
  bool updateEnabled = true;
  bool appUpdateShown = false;
};

// Brings the view in line with one refresh: reads the saved token and the
// editing flag, updates ui's connection, addresses and throughput samples.
// While an update runs (updating) the update button is left alone. Returns
// the tray icon state: "connected" or "disconnected".
std::string apply(Ui& ui, MainView& view, const StatusUpdate& update, bool updating,
                  Clock::time_point now = Clock::now());

}  // namespace nolvane::desktop
