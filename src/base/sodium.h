#pragma once
// libsodium, initialised once for the whole program. Its own library target
// (nolvane_sodium), so that programs without cryptography never load it.
#include "base/error.h"

namespace nolvane {

// Initialises libsodium on the first call; thread-safe. Fails, on every call,
// with one clear error when the library cannot start (no random source).
Status sodiumReady();

}  // namespace nolvane
