// libFuzzer target for readFrame: any bytes from a relay must give frames
// within the limits or a clean error, and every accepted frame must encode
// back to bytes that decode to the same frame.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wsrelay/frame.h"

using namespace nolvane::wsrelay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the side: a client refuses masked frames, a server
  // demands them.
  bool mustMask = data[0] & 1;
  MemoryReader r(std::span(data + 1, size - 1));
  for (;;) {
    auto f = readFrame(r, mustMask);
    if (!f) break;
    if (f->payload.size() > kMaxFrameSize) std::abort();
    if (f->opcode >= kOpcodeClose && f->payload.size() > kMaxControlPayload) std::abort();
    MemoryWriter w;
    if (!writeFrame(w, f->opcode, f->payload, mustMask)) std::abort();
    MemoryReader back(w.bytes);
    auto again = readFrame(back, mustMask);
    if (!again || again->opcode != f->opcode || again->payload != f->payload) std::abort();
  }
  return 0;
}
