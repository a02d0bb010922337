#pragma once
// Serves the configuration protocol on /var/run/wireguard/<iface>.sock so
// the standard wg tool works on our interface. Root only: the socket is
// mode 0600.
#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "wg/device/device.h"
#include "wg/logger.h"

namespace nolvane::wg {

struct UapiSocketOptions {
  std::string directory = "/var/run/wireguard";
  // A socket held by a live process: an error (nolvane-wg), or a logged
  // warning and no socket (the agent, whose tunnel must come up anyway).
  bool liveSocketIsError = true;
};

class UapiServer {
 public:
  // Never null on success; serving() is false when another live process
  // holds the socket and that is not an error.
  static Result<std::unique_ptr<UapiServer>> start(const std::string& iface, Device& device, Logger log,
                                                   UapiSocketOptions options = {});
  ~UapiServer();
  // Stops serving and removes the socket file (if it is still ours).
  void close();
  bool serving() const { return bool(fd_); }
  const std::string& path() const { return path_; }

 private:
  UapiServer(Device& device, Logger log) : device_(device), log_(std::move(log)) {}
  void acceptLoop();

  Device& device_;
  Logger log_;
  std::string path_;
  UniqueFd fd_, wake_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::thread thread_;
};

// One client connection's worth of the protocol: reads operations from
// `in` (a connected stream socket) and answers on it. Exposed for tests.
void serveUapiConnection(int conn, Device& device);

}  // namespace nolvane::wg
