#pragma once
// Names a library that the code opens with dlopen in the program file
// itself: a ".note.dlopen" ELF note (vendor "FDO", a JSON list), the common
// format that packaging tools read. Such a library is not among the
// program's ELF dependencies, so nothing else tells them it is needed.
#include <cstddef>
#include <cstdint>

namespace nolvane {

// One ELF note: header, vendor name, then the JSON text; 4-byte aligned.
template <size_t N>
struct DlopenNote {
  uint32_t nameSize = 4;
  uint32_t descSize = N;
  uint32_t type = 0x407c0c0a;
  char name[4] = {'F', 'D', 'O', '\0'};
  char json[N];
};

}  // namespace nolvane

#define NOLVANE_DLOPEN_JSON(soname, feature, description) \
  "[{\"soname\":[\"" soname "\"],\"feature\":\"" feature "\",\"description\":\"" description "\",\"priority\":\"required\"}]"

// NOLVANE_DLOPEN_NOTE(kCurlNote, "libcurl.so.4", "http", "HTTPS requests");
// Aligned to 4 by hand: the compiler would align a large object wider, and
// readers expect notes packed at 4.
#define NOLVANE_DLOPEN_NOTE(ident, soname, feature, description)                          \
  [[gnu::used, gnu::section(".note.dlopen")]] alignas(4) static const ::nolvane::DlopenNote< \
      sizeof(NOLVANE_DLOPEN_JSON(soname, feature, description))>                           \
      ident = {.json = NOLVANE_DLOPEN_JSON(soname, feature, description)}
