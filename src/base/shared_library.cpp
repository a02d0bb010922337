/*
 * Opens an optional shared library by soname and fills each caller's slot with a resolved symbol;
 * any failure becomes one error naming the library and the package to install.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace nolvane {

Status loadLibrary(const LibraryName& lib, std::initializer_list<LibrarySymbol> symbols) {
  std::string name = lib.soname;
  // The override counts only when set, non-empty and free of slashes, so it is still looked up by
  // name like the real soname.
  if (lib.testVariable) {
    if (const char* v = std::getenv(lib.testVariable); v && *v && !std::strchr(v, '/')) name = v;
  }
  std::string_view shortName = lib.soname;
  shortName = shortName.substr(0, shortName.find(".so"));
  auto missing = [&](const std::string& why) {
    return fail(Error(fmt::format("cannot load {} ({}): install the Debian package {}", shortName, why, lib.package)));
  };
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return missing(::dlerror());
  for (const auto& s : symbols) {
    *s.slot = ::dlsym(handle, s.name);
    if (!*s.slot) {
      ::dlclose(handle);
      return missing(fmt::format("{} lacks {}", name, s.name));
    }
  }
  return {};
}

}  // namespace nolvane
