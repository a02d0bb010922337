/*
 * Opens libssl once and fills an OpenSsl table with each function named in
 * NOLVANE_OPENSSL_FUNCTIONS. The outcome is kept in a function-local static, so every later call
 * shares it, a failure included.
 */
#include "base/openssl.h"

#include "base/dlopen_note.h"
#include "base/shared_library.h"

namespace nolvane {

namespace {

// libssl.so.3 brings libcrypto.so.3: symbols of both resolve through it.
NOLVANE_DLOPEN_NOTE(kOpenSslNote, "libssl.so.3", "tls", "WireGuard and relay cryptography");
constexpr LibraryName kOpenSsl = {"libssl.so.3", "libssl3", "NOLVANE_TEST_LIBSSL"};

}  // namespace

const Result<OpenSsl>& loadOpenSsl() {
  static const Result<OpenSsl> lib = []() -> Result<OpenSsl> {
    OpenSsl o;
// Each listed name becomes a pair of its quoted name and the address of the matching member, for
// loadLibrary to fill.
#define NOLVANE_OPENSSL_SYMBOL(fn) {#fn, reinterpret_cast<void**>(&o.fn)},
    if (auto st = loadLibrary(kOpenSsl, {NOLVANE_OPENSSL_FUNCTIONS(NOLVANE_OPENSSL_SYMBOL)}); !st)
      return fail(st.error());
#undef NOLVANE_OPENSSL_SYMBOL
    return o;
  }();
  return lib;
}

}  // namespace nolvane
