#include "base/sodium.h"

#include <sodium.h>

namespace nolvane {

Status sodiumReady() {
  // Thread-safe and idempotent; the result is kept so a failure is reported alike to every caller.
  static const int rc = sodium_init();
  if (rc < 0) return failf("crypto library unavailable: libsodium failed to initialise");
  return {};
}

}  // namespace nolvane
