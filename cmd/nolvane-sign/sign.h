#pragma once
// Release signing: an Ed25519 key pair kept offline, a manifest listing
// each release file with its SHA-256, and the manifest's detached signature
// in the form the agent's update checks.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/update/manifest.h"
#include "base/error.h"

namespace nolvane::sign {

// Makes a key pair, writes the private key to keyPath (mode 0600 from the
// first byte, never over an existing file) and returns the public key as
// standard base64.
Result<std::string> keygen(const std::string& keyPath);

// The public key (standard base64) of the private key in keyPath.
Result<std::string> publicKeyOf(const std::string& keyPath);

// How long a manifest stays valid unless the signer says otherwise; the
// publisher re-signs before then, or agents stop updating.
inline constexpr int kDefaultValidDays = 30;

// manifest.json for the given release files: one {"name", "sha256",
// "version", "expires"} entry per file, named by its base name, in the
// order given. The version has the form <rev>+YYYY-MM-DD-HH-MM.
Result<std::string> buildManifest(const std::vector<std::string>& files, const std::string& version,
                                  agent::SystemTime expires);

// The standard base64 signature of bytes (and a line feed) by the private
// key in keyPath.
Result<std::string> signBytes(const std::string& keyPath, std::string_view bytes);

// Writes <manifestPath>.sig: the base64 signature over the manifest's exact
// bytes. Refuses a manifest the agent could not use.
Status signManifest(const std::string& keyPath, const std::string& manifestPath);

// The command line: nolvane-sign keygen|pubkey|manifest|sign ...; returns
// the exit status.
int runSignTool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace nolvane::sign
