#pragma once
// Release signing: an Ed25519 key pair kept offline, a manifest listing
// each release file with its SHA-256, and the manifest's detached signature
// in the form the agent's update checks.
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace nolvane::sign {

// Makes a key pair, writes the private key to keyPath (mode 0600 from the
// first byte, never over an existing file) and returns the public key as
// standard base64.
Result<std::string> keygen(const std::string& keyPath);

// The public key (standard base64) of the private key in keyPath.
Result<std::string> publicKeyOf(const std::string& keyPath);

// manifest.json for the given release files: one {"name", "sha256"} entry
// per file, named by its base name, in the order given.
Result<std::string> buildManifest(const std::vector<std::string>& files);

// Writes <manifestPath>.sig: the base64 signature over the manifest's exact
// bytes. Refuses a manifest the agent could not use.
Status signManifest(const std::string& keyPath, const std::string& manifestPath);

// The command line: nolvane-sign keygen|pubkey|manifest|sign ...; returns
// the exit status.
int runSignTool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace nolvane::sign
