#pragma once
// One "set" operation of the configuration protocol, fed line by line (so
// the socket server can stream a request). Device::ipcSet drives it over a
// whole text. A parser only: every change goes through Device's typed
// methods. A peer's lines are gathered into one PeerConfig and applied at
// the next public_key, at the end, or before an error is answered.
#include <optional>
#include <string_view>

#include "wg/device/device.h"

namespace nolvane::wg {

class ConfigSession {
 public:
  explicit ConfigSession(Device& device) : dev_(device) {}
  ~ConfigSession();
  // One line without its line feed. After an error the session is spent.
  Status line(std::string_view line);
  // Ends the operation (blank line or end of input).
  Status finish();

 private:
  Status deviceKey(std::string_view key, std::string_view value);
  Status peerKey(std::string_view key, std::string_view value);
  Status beginPeer(std::string_view value);
  void endPeer();

  Device& dev_;
  bool inPeers_ = false;
  std::optional<PeerConfig> peer_;  // the peer named by the latest public_key
  bool skip_ = false;               // its lines are ignored (self, removed, update_only)
  bool finished_ = false;
};

}  // namespace nolvane::wg
