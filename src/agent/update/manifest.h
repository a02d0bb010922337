#pragma once
// The signed release manifest: a JSON array of {"name", "sha256"} entries,
// signed with Ed25519 over its exact bytes; the signature is served as
// standard base64 next to it. Each entry also carries the release's
// "version" and an "expires" time, so that an old manifest replayed by
// whoever answers for the hub cannot roll a device back or hold it on an
// old release. They sit in the entries because the manifest is an array:
// agents that predate them ignore unknown entry keys, and would refuse a
// manifest of any other shape.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace nolvane::agent {

// "nolvane-<os>-<arch>": the release file for this build.
std::string assetName();

// Refused unless the key is 32 bytes and the signature verifies over the
// manifest's exact bytes with plain Ed25519.
Status verifyManifestSignature(std::string_view manifest, std::string_view signature,
                               std::string_view pubKeyBase64);

struct ManifestEntry {
  std::string sha256;
  std::string version;  // empty when absent
  std::string expires;  // empty when absent
};

// The first entry named `asset`; none when there is no such entry, the
// manifest cannot be read, or its "sha256" is not 64 hex digits.
std::optional<ManifestEntry> findManifestEntry(std::string_view manifest, std::string_view asset);

// The "sha256" of findManifestEntry, or empty.
std::string findManifestSha256(std::string_view manifest, std::string_view asset);

// The build stamp "YYYY-MM-DD-HH-MM" of a version "<rev>+YYYY-MM-DD-HH-MM";
// empty when the version has another form. Stamps sort as plain text.
std::string versionStamp(std::string_view version);

// Whole seconds of the wall clock: also far-off expiry times (year 2999)
// fit, where the clock's own nanoseconds would overflow.
using SystemTime = std::chrono::sys_seconds;
SystemTime wallClockNow();

// An RFC 3339 time ("2026-12-15T18:00:00Z", "...T20:00:00.5+02:00").
Result<SystemTime> parseRfc3339(std::string_view text);
// The UTC form, to the second: "2026-12-15T18:00:00Z".
std::string formatRfc3339(SystemTime t);

// Whether a verified entry may be installed over a build of runningVersion
// at `now`: both fields present and well formed, not expired, and not
// older than the running build. A running version without a build stamp
// (a developer build) skips the downgrade check.
Status checkRelease(const ManifestEntry& entry, std::string_view asset, std::string_view runningVersion,
                    SystemTime now);

// The SHA-256 of a file's contents, 64 lowercase hex digits.
Result<std::string> fileSha256(const std::string& path);
// The same for bytes in memory.
std::string bytesSha256(std::string_view data);

bool isSha256Hex(std::string_view text);
// Letter case of hex digits is not significant.
bool sameHex(std::string_view a, std::string_view b);

}  // namespace nolvane::agent
