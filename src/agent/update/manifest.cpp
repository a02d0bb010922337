/*
 * Verifies and reads a release manifest. verifyManifestSignature checks the Ed25519 signature over
 * the raw bytes. findManifestEntry picks this build's entry, and checkRelease refuses missing,
 * malformed, expired or downgrading releases. fileSha256 or bytesSha256 with sameHex then compares
 * a download against the entry's hash. digitsAt and validDate are shared by versionStamp and
 * parseRfc3339 for their fixed-position date fields.
 */
#include "agent/update/manifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sodium.h"
#include "build_settings.h"

namespace nolvane::agent {

namespace {

// A field that is absent or null reads as empty; any other non-text makes
// the entry unreadable.
bool textField(const Json& entry, std::string_view key, std::string& out) {
  const Json* v = findKey(entry, key);
  // An absent or null field leaves `out` untouched, so it stays the caller's empty string.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The release fields are read as text whatever their JSON type, so that a
// wrong type is refused with the value named rather than as a missing entry.
std::string looseText(const Json& entry, std::string_view key) {
  const Json* v = findKey(entry, key);
  if (!v || v->is_null()) return "";
  // A number such as 3 reads as the text "3", so versionStamp later refuses it with the value
  // quoted.
  return v->is_string() ? v->get<std::string>() : v->dump();
}

bool digitsAt(std::string_view s, size_t at, size_t n, int& out) {
  // The bounds check comes first, so callers may probe positions beyond the end of short text
  // without reading past it.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // n is at most 4, so the value never exceeds 9999.
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool validDate(int year, int month, int day) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month is range-checked before it indexes kDays.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table allows February 29; it is kept only in leap years, which excludes years divisible by
  // 100 unless also by 400.
  return month != 2 || day <= 28 || leap;
}

}  // namespace

std::string assetName() { return fmt::format("nolvane-{}-{}{}", build::kOs, build::kArch, ""); }

Status verifyManifestSignature(std::string_view manifest, std::string_view signature,
                               std::string_view pubKeyBase64) {
  // libsodium must be initialised before the signing functions are used.
  if (auto ready = sodiumReady(); !ready) return ready;
  auto key = decodeBase64(trimSpace(pubKeyBase64));
  if (!key) return wrapErr("decode baked-in pubkey", key.error());
  if (key->size() != crypto_sign_PUBLICKEYBYTES)
    return failf("baked-in pubkey is {} bytes, expected {}", key->size(), crypto_sign_PUBLICKEYBYTES);
  // The signature length is checked first because the verify call reads exactly crypto_sign_BYTES
  // bytes of it.
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0)
    return failf("ed25519.Verify rejected");
  return {};
}

bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::optional<ManifestEntry> findManifestEntry(std::string_view manifest, std::string_view asset) {
  // Parsing does not throw; anything that is not a JSON array is refused.
  Json doc = Json::parse(manifest, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  // Read every entry first: one malformed entry makes the manifest unreadable.
  std::vector<std::pair<std::string, ManifestEntry>> entries;
  for (const Json& e : doc) {
    if (!e.is_object()) return std::nullopt;
    std::string name;
    ManifestEntry entry;
    // A wrongly typed name or sha256 refuses the whole manifest, but version and expires never do,
    // so checkRelease can name their values.
    if (!textField(e, "name", name) || !textField(e, "sha256", entry.sha256)) return std::nullopt;
    entry.version = looseText(e, "version");
    entry.expires = looseText(e, "expires");
    entries.emplace_back(std::move(name), std::move(entry));
  }
  for (auto& [name, entry] : entries) {
    // Only the first entry with this name is considered; later duplicates are ignored even if the
    // first one is bad.
    if (name != asset) continue;
    // The first entry counts; a value that is no SHA-256 can never verify
    // a download and would build a broken address.
    if (!isSha256Hex(entry.sha256)) return std::nullopt;
    return std::move(entry);
  }
  return std::nullopt;
}

std::string findManifestSha256(std::string_view manifest, std::string_view asset) {
  auto entry = findManifestEntry(manifest, asset);
  return entry ? entry->sha256 : "";
}

std::string versionStamp(std::string_view version) {
  size_t plus = version.find('+');
  // A '+' at position 0 (empty revision) or no '+' at all yields an empty stamp.
  if (plus == 0 || plus == std::string_view::npos) return "";
  for (char c : version.substr(0, plus))
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "";
  std::string_view stamp = version.substr(plus + 1);
  int year, month, day, hour, minute;
  // The stamp is exactly 16 characters: four digits, '-' at 4, two digits, '-' at 7, two digits,
  // '-' at 10, two digits, '-' at 13, two digits.
  if (stamp.size() != 16 || !digitsAt(stamp, 0, 4, year) || stamp[4] != '-' || !digitsAt(stamp, 5, 2, month) ||
      stamp[7] != '-' || !digitsAt(stamp, 8, 2, day) || stamp[10] != '-' || !digitsAt(stamp, 11, 2, hour) ||
      stamp[13] != '-' || !digitsAt(stamp, 14, 2, minute))
    return "";
  if (!validDate(year, month, day) || hour > 23 || minute > 59) return "";
  // Being fixed-width and zero-padded, valid stamps compare as text in time order.
  return std::string(stamp);
}

Result<SystemTime> parseRfc3339(std::string_view text) {
  auto bad = [&] { return failf("{} is not an RFC 3339 time", quote(text)); };
  int year, month, day, hour, minute, second;
  // digitsAt runs first and guards short text; size 20 covers the fixed fields through index 18
  // plus at least one zone character.
  if (!digitsAt(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digitsAt(text, 5, 2, month) ||
      text[7] != '-' || !digitsAt(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digitsAt(text, 11, 2, hour) || text[13] != ':' || !digitsAt(text, 14, 2, minute) || text[16] != ':' ||
      !digitsAt(text, 17, 2, second))
    return bad();
  // A leap second counts as the last second of its minute.
  if (!validDate(year, month, day) || hour > 23 || minute > 59 || second > 60) return bad();
  // A second of 60 becomes 59.
  second = std::min(second, 59);
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    size_t digits = 0;
    while (++at < text.size() && text[at] >= '0' && text[at] <= '9') ++digits;
    if (digits == 0) return bad();
  }
  int offsetMinutes = 0;
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digitsAt(zone, 1, 2, oh) || zone[3] != ':' ||
        !digitsAt(zone, 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // "+02:00" gives 120 minutes, which are subtracted: 20:00+02:00 becomes 18:00 UTC.
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  using namespace std::chrono;
  auto days = sys_days(year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                      std::chrono::day(static_cast<unsigned>(day))));
  // Fractions of a second are dropped: expiry is decided to the second.
  return SystemTime(days + hours(hour) + minutes(minute) + seconds(second) - minutes(offsetMinutes));
}

// Truncated to whole seconds to match SystemTime.
SystemTime wallClockNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

std::string formatRfc3339(SystemTime t) {
  using namespace std::chrono;
  auto secs = t;
  // floor, not truncation, so the remainder passed to hh_mm_ss is the time within its day.
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss hms(secs - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Status checkRelease(const ManifestEntry& entry, std::string_view asset, std::string_view runningVersion,
                    SystemTime now) {
  if (entry.version.empty() || entry.expires.empty())
    return failf(
        "manifest entry for {} carries no release \"version\" and \"expires\" — refusing: without them an old, "
        "correctly signed manifest could be replayed (re-sign the release with a current nolvane-sign, or re-run "
        "with --insecure)",
        asset);
  std::string offered = versionStamp(entry.version);
  if (offered.empty())
    return failf("manifest version {} is not of the form <rev>+YYYY-MM-DD-HH-MM — refusing", quote(entry.version));
  auto expires = parseRfc3339(entry.expires);
  if (!expires) return wrapErr("manifest expiry", expires.error());
  // An expiry equal to now already counts as expired.
  if (*expires <= now)
    return failf(
        "manifest expired at {} (this machine's clock says {}) — refusing: an expired manifest may be a replayed "
        "one; the hub must publish a freshly signed manifest",
        formatRfc3339(*expires), formatRfc3339(now));
  std::string running = versionStamp(runningVersion);
  // Text comparison orders stamps by time; a running build without a stamp skips the downgrade
  // check.
  if (!running.empty() && offered < running)
    return failf("manifest offers version {}, older than this build's {} — refusing to downgrade",
                 quote(entry.version), quote(runningVersion));
  return {};
}

Result<std::string> fileSha256(const std::string& path) {
  if (auto ready = sodiumReady(); !ready) return fail(ready.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  unsigned char buf[65536];
  for (;;) {
    // Reads 64 KiB at a time, retrying reads interrupted by a signal.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + path, errno));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf, static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return encodeHex(std::span<const uint8_t>(digest));
}

// SHA-256 is plain computation that needs no initialised library.
std::string bytesSha256(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return encodeHex(std::span<const uint8_t>(digest));
}

}  // namespace nolvane::agent
