/*
 * Splits a URL into lower-case scheme, authority host (port kept), path and query by plain string
 * scanning, without decoding escapes. Userinfo and the fragment are dropped, and a port is only
 * checked to be all digits. stripPort relies on splitHostPort for the host-and-port split.
 */
#include "wsrelay/url.h"

#include <cctype>

#include "base/format.h"

namespace nolvane::wsrelay {

namespace {

bool allDigits(std::string_view s) {
  // An empty string counts as all digits, so a bare trailing colon passes as a port.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<Url> parseUrl(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f || c == ' ') return failf("invalid character {} in URL", quote(std::string(1, char(c))));
  auto colon = raw.find(':');
  // The scheme must be non-empty and start with a letter.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(raw[0])))
    return failf("missing protocol scheme");
  Url u;
  for (char c : raw.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return failf("first path segment in URL cannot contain colon");
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = raw.substr(colon + 1);
  // The fragment is cut first, so a '?' or '/' inside it is never taken as part of the query or
  // path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!hasPrefix(rest, "//")) return failf("missing host");
  rest.remove_prefix(2);

  auto authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
  // Only what follows the last '@' is kept, so userinfo never reaches the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return failf("missing host");
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return failf("missing ']' in host");
    auto after = authority.substr(close + 1);
    // After a bracketed address only nothing or ":digits" may follow. For example, "[::1]:443"
    // passes and "[::1]x" fails.
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1))))
      return failf("invalid port {} after host", quote(after));
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    if (!allDigits(authority.substr(pc + 1))) return failf("invalid port {} after host", quote(authority.substr(pc)));
  }
  u.host = authority;

  // For example, the rest "/path?a=1" gives path "/path" and rawQuery "a=1"; "/path?" sets
  // hasQuery with an empty rawQuery.
  auto q = rest.find('?');
  u.path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = rest.substr(q + 1);
  }
  return u;
}

std::string stripPort(std::string_view host) {
  // Any default port will do: only the host is wanted.
  auto hp = splitHostPort(host, "0");
  return hp ? hp->host : std::string(host);
}

}  // namespace nolvane::wsrelay
