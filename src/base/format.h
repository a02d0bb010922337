#pragma once
// Text forms shared by every message: byte counts, compact durations,
// quoted strings and lists.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nolvane {

// "512 B", "1.5 KB", ... "1.0 PB".
std::string humanBytes(uint64_t n);

// 45s, 3m7s, 1h0m5s; sub-second durations as 0s, 250ms etc.
std::string compactDuration(std::chrono::nanoseconds d);

// A double-quoted text with backslash escapes for quotes, backslashes,
// control bytes and invalid UTF-8 (printable UTF-8 is kept).
std::string quote(std::string_view s);

// s without control characters: C0, DEL and C1 (U+0080-U+009F), and
// without any byte that is not part of well-formed UTF-8. keepLineBreaks
// keeps line feeds and tabs.
std::string stripControls(std::string_view s, bool keepLineBreaks = false);

// "[a b c]"
std::string listText(const std::vector<std::string>& items);

std::string trimSpace(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view prefix);

}  // namespace nolvane
