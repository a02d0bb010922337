#pragma once
// One session's transport keys. A peer holds up to three (previous,
// current, next); the index table points at them by local index.
#include <atomic>
#include <mutex>

#include "wg/device/clock.h"
#include "wg/noise/crypto.h"
#include "wg/noise/replay.h"

namespace nolvane::wg {

struct Keypair {
  Key sendKey{}, receiveKey{};
  std::atomic<uint64_t> sendCounter{0};
  std::mutex replayMu;
  ReplayFilter replay;
  TimePoint created{};
  bool isInitiator = false;
  uint32_t localIndex = 0, remoteIndex = 0;

  Keypair() = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair() {
    wipe(sendKey);
    wipe(receiveKey);
  }
};

}  // namespace nolvane::wg
