#pragma once
// `nolvane update`: fetch the signed release manifest, verify it, download
// this platform's release file, check its SHA-256 and install it.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

// The hub base URL without trailing slashes, and the release addresses on it.
std::string trimBaseUrl(std::string_view server);
std::string manifestAddress(std::string_view server);
std::string manifestSigAddress(std::string_view server);
// "<base>/downloads/<asset>?v=<first 12 hex digits>"
std::string releaseAddress(std::string_view server, std::string_view asset, std::string_view sha256);

Result<std::string> fetchManifestBytes(const Context& ctx, const std::string& server);
// The decoded signature bytes.
Result<std::string> fetchManifestSig(const Context& ctx, const std::string& server);

// The largest release file accepted: releases are a few MiB, and a larger
// answer is a broken or hostile hub filling the disk.
inline constexpr int64_t kDownloadLimit = int64_t{256} << 20;

// Everything the update depends on; runUpdate fills it from the build and
// the running program, tests point it at their own files and keys.
struct UpdateSettings {
  std::string server;
  bool insecure = false;
  std::string signingPubKey;  // standard base64; empty: none configured
  std::string programPath;    // the file to replace
  std::string assetName;
  std::string runningVersion;  // this build's version, for the downgrade check
  int64_t downloadLimit = kDownloadLimit;
  // Moves the verified download over the program file.
  std::function<Status(const std::string& download, const std::string& program)> install;
  std::FILE* out = stderr;  // messages and the progress line
};

Status updateProgram(const Context& ctx, const UpdateSettings& settings);

}  // namespace nolvane::agent
