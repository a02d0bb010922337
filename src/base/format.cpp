/*
 * Turns values into text for messages: byte counts scaled by 1024, durations cut to whole seconds,
 * double-quoted escaped strings, bracketed lists, and text with control characters removed. quote
 * and stripControls both step through the input with utf8Length, which decodes one well-formed
 * UTF-8 sequence or reports 0. A byte that starts no valid sequence is escaped as hex by quote and
 * dropped by stripControls.
 */
#include "base/format.h"

#include <fmt/format.h>

namespace nolvane {

std::string humanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  // Scaling starts at KB and divides by 1024 per unit, so 1536 gives 1.5 KB; a value still at
  // least 1024 after TB falls through to PB.
  double v = static_cast<double>(n) / 1024.0;
  for (const char* unit : units) {
    if (v < 1024.0) return fmt::format("{:.1f} {}", v, unit);
    v /= 1024.0;
  }
  return fmt::format("{:.1f} PB", v);
}

std::string compactDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  bool negative = d < nanoseconds::zero();
  if (negative) d = -d;
  // Only whole seconds count, truncated: 3725.9s gives h=1, m=2, s=5, so 1h2m5s, and anything
  // under one second prints as 0s.
  auto total = duration_cast<seconds>(d).count();
  std::string out = negative ? "-" : "";
  long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) out += fmt::format("{}h{}m{}s", h, m, s);
  else if (m > 0) out += fmt::format("{}m{}s", m, s);
  else out += fmt::format("{}s", s);
  return out;
}

namespace {

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  // The lead byte fixes the length and supplies its payload bits; every continuation byte must
  // match 10xxxxxx, and a sequence that runs past the end is refused.
  if (c < 0x80) { cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), UTF-16
  // surrogates and values above U+10FFFF.
  static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string stripControls(std::string_view s, bool keepLineBreaks) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = utf8Length(s, i, cp);
    if (len == 0) {  // a byte outside any well-formed sequence: a lone 0x9B is CSI to some terminals
      ++i;
      continue;
    }
    // Checking the decoded code point means a valid two-byte C1 character such as C2 9B, which
    // decodes to 0x9B, is dropped along with C0 and DEL.
    bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    if (control && keepLineBreaks && (cp == '\n' || cp == '\t')) control = false;
    if (!control) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = utf8Length(s, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // A multibyte code point is at least 0x80, so the test cp < 0xA0 below matches exactly the C1
    // range.
    if (len > 1) {
      // C1 controls and the BOM-like invisible marks are escaped; the rest kept.
      if (cp < 0xA0 || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029)
        out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<uint32_t>(cp))
                           : fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      else
        out.append(s.substr(i, len));
      i += len;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      // Any other C0 byte and DEL become two-digit hex escapes; printable ASCII is copied as it
      // is.
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          out.push_back(c);
    }
  }
  out += '"';
  return out;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Empty or all-whitespace input.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// substr clamps to the length of s, so a prefix longer than s compares unequal.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace nolvane
