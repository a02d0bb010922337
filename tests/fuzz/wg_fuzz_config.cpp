// libFuzzer target: arbitrary configuration text, then a get of the
// result; a fresh device per input so inputs do not pile up peers.
#include "fuzz_support.h"

using namespace nolvane::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dev = fuzz::nullDevice();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = dev->ipcSet(text);
  if (!r && r.error().code() <= 0) __builtin_trap();  // every error carries an errno
  if (!dev->ipcGet()) __builtin_trap();
  (void)dev->up();
  dev->close();
  return 0;
}
