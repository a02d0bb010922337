#pragma once
// The engine's transport for a tunnel that may move between UDP and the
// relay without being rebuilt: the UDP socket and the relay connection
// under one bind, one of them active for sending.
//
// Why one bind and not a new tunnel per transport: the hub sees one peer
// (one key) and roams its endpoint to wherever our latest authenticated
// packet came from, so moving is a matter of where we send. Addresses,
// routes and rules stay untouched, and packets keep arriving on both paths
// while the hub catches up, so a move loses nothing.
//
//  - Both paths receive all the time (the relay only while it is open).
//  - Data, keepalives and handshake replies go over the active path.
//  - During a trial, our handshake initiations go over the trial path
//    instead, and a handshake response that answers one of them on that
//    path is the evidence that the path carries a handshake both ways
//    (trialAnswered). The supervision loop confirms it with the engine's
//    handshake time before it moves the traffic.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wg/conn/bind.h"
#include "tunnel/relay_bind.h"

namespace nolvane::tunnel {

class DualBind : public wg::Bind {
 public:
  enum class Path { Udp, Relay };

  DualBind(std::unique_ptr<wg::Bind> udp, std::unique_ptr<tunnel::WsRelayBind> relay, Path active);
  ~DualBind() override;

  // Opens UDP and, when it is active or on trial, the relay; a relay that
  // cannot be dialled leaves UDP working (relayError tells why).
  Result<wg::BindOpen> open(uint16_t port) override;
  Status close() override;
  Status setMark(uint32_t mark) override { return udp_->setMark(mark); }
  Status send(std::span<const std::span<const uint8_t>> packets, const wg::Endpoint& endpoint) override;
  // The hub's UDP address; it is also where UDP sends go while the
  // engine's peer endpoint is the relay's.
  Result<wg::Endpoint> parseEndpoint(std::string_view text) override;
  size_t batchSize() const override { return udp_->batchSize(); }

  // Dials the relay unless it is open (blocks up to the relay's time-outs).
  Status openRelay();
  void closeRelay();
  bool relayOpen() const { return relayOpen_; }
  // Why the relay last failed (dial or a broken stream); empty when it did not.
  std::string relayError() const;

  void setActive(Path p) { active_ = p; }
  Path active() const { return active_; }
  void startTrial(Path p);
  void endTrial();
  bool trialAnswered() const { return answered_; }

 private:
  Result<size_t> relayReceive(std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                              std::span<wg::Endpoint> endpoints);
  void noteReceived(Path via, std::span<std::span<uint8_t>> packets, std::span<size_t> sizes, size_t n);

  std::unique_ptr<wg::Bind> udp_;
  std::unique_ptr<tunnel::WsRelayBind> relay_;
  std::atomic<Path> active_;
  std::atomic<int> trial_{-1};  // -1: none, else a Path
  std::atomic<bool> answered_{false};
  std::atomic<bool> relayOpen_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = true;               // the engine's open/close
  wg::ReceiveFunc relayRecv_;        // the open relay connection's reader
  uint64_t relayGen_ = 0;            // bumped on every relay open
  std::string relayError_;
  wg::Endpoint udpTarget_;
  std::vector<uint32_t> trialIndices_;  // our initiations sent on the trial path
  std::mutex dialMu_;                // one relay dial at a time
};

}  // namespace nolvane::tunnel
