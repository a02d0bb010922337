#pragma once
// Optional shared libraries, opened by soname the first time a command needs
// them, so commands that never do (status, --version) do not pay for mapping
// and relocating them at start.
#include <initializer_list>
#include <utility>

#include "base/error.h"

namespace nolvane {

struct LibraryName {
  const char* soname;   // "libcurl.so.4"
  const char* package;  // the Debian package that ships it, named in errors
  // Test-only: an environment variable that may name another library to
  // load instead (a bare name, so it is looked up like the real one).
  const char* testVariable = nullptr;
};

// One function to resolve: its name and where its address goes.
struct LibrarySymbol {
  const char* name;
  void** slot;
};

// Opens the library (it stays loaded) and fills every slot. The error reads
// "cannot load libcurl (<why>): install the Debian package libcurl4".
Status loadLibrary(const LibraryName& lib, std::initializer_list<LibrarySymbol> symbols);

}  // namespace nolvane
