/*
 * Implements the nolvane-sign commands that runSignTool dispatches on its first argument. keygen
 * writes a fresh random seed, base64 and a newline, to a new mode-0600 file and returns the
 * matching public key; pubkey reloads a seed and derives the same key. manifest hashes release
 * files into a JSON array sharing one version and expiry, and sign checks such a manifest, signs
 * its exact bytes with the seed's Ed25519 key, verifies the result and writes MANIFEST.sig. The
 * seed lives in a SecretSeed, and its temporary copies (file text, decoded bytes, expanded secret
 * key) are zeroed after use. Exit status is 0 on success, 1 when a command fails and 2 for usage
 * errors.
 */
#include "sign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include "agent/update/manifest.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/sodium.h"

namespace nolvane::sign {

namespace {

// The seed of the private key, wiped when it goes out of scope.
class SecretSeed {
 public:
  // Locks the array's pages so the seed is not written to swap.
  SecretSeed() { sodium_mlock(bytes, sizeof bytes); }
  ~SecretSeed() { sodium_munlock(bytes, sizeof bytes); }  // also zeroes
  // No copies, so the seed exists in one place only.
  SecretSeed(const SecretSeed&) = delete;
  SecretSeed& operator=(const SecretSeed&) = delete;
  unsigned char bytes[crypto_sign_SEEDBYTES];
};

// Zeroes the characters first; clear() alone would leave them in the buffer.
void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// O_EXCL fails when the path exists and O_NOFOLLOW when it is a symlink, so an existing key is
// never replaced. After creation the steps run in order, fchmod, write, fsync and close, keeping
// the first error; any failure closes and unlinks the file so no partial key is left.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == EEXIST) return failf("{} already exists; refusing to overwrite a signing key", path);
    return fail(sysError("create " + path, errno));
  }
  // The umask may have narrowed the mode; set it before any byte lands.
  int e = 0;
  if (::fchmod(fd.get(), mode) != 0)
    e = errno;
  else if (auto st = writeAll(fd.get(), data); !st)
    e = st.error().code();
  else if (::fsync(fd.get()) != 0)
    e = errno;
  else if (auto closed = fd.close(); !closed)
    e = closed.error().code();
  if (e != 0) {
    // Closed before the unlink.
    fd.reset();
    ::unlink(path.c_str());
    return fail(sysError("write " + path, e));
  }
  return {};
}

// Refuses a key file with any group or other permission bit; for example mode 0640 fails and
// reports "mode 0640". The text is trimmed and base64-decoded, and the result must be exactly
// crypto_sign_SEEDBYTES (32) bytes.
Status loadSeed(const std::string& keyPath, SecretSeed& seed) {
  struct stat st {};
  if (::stat(keyPath.c_str(), &st) != 0) return fail(sysError("private key " + keyPath, errno));
  if (st.st_mode & 077)
    return failf("private key {} is accessible by other users (mode {:04o}); run chmod 600 on it", keyPath,
                 st.st_mode & 07777);
  auto text = readFile(keyPath);
  if (!text) return fail(text.error());
  auto raw = decodeBase64(trimSpace(*text));
  wipe(*text);
  // The decoder's message is about positions only, never the key's bytes.
  if (!raw || raw->size() != sizeof seed.bytes) {
    if (raw) wipe(*raw);
    return failf("{}: not a nolvane-sign private key", keyPath);
  }
  std::memcpy(seed.bytes, raw->data(), sizeof seed.bytes);
  wipe(*raw);
  return {};
}

// The key pair is derived from the seed alone, so the same seed always gives the same public key
// and keygen and pubkey agree; the expanded secret key is zeroed at once.
std::string publicOf(const SecretSeed& seed) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.bytes);
  sodium_memzero(sk, sizeof sk);
  return encodeBase64(pk);
}

// The shape the agent reads: an array of objects with a text "name" and a
// 64-hex-digit "sha256", each name once, and a release "version" and an
// "expires" time still ahead.
Status checkManifest(const std::string& text) {
  // Parsed without exceptions: malformed text yields a value that is not an array and fails the
  // first check. An empty array passes.
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_array()) return failf("not a JSON array");
  std::set<std::string> names;
  for (const Json& e : doc) {
    const Json* name = e.is_object() ? findKey(e, "name") : nullptr;
    const Json* sha = e.is_object() ? findKey(e, "sha256") : nullptr;
    if (!name || !name->is_string() || !sha || !sha->is_string())
      return failf("every entry needs a text \"name\" and \"sha256\"");
    const std::string n = name->get<std::string>();
    if (!agent::isSha256Hex(sha->get<std::string>())) return failf("entry {}: \"sha256\" is not 64 hex digits", n);
    // Names already seen fail the insert, so the first repeat is reported.
    if (!names.insert(n).second) return failf("entry {} appears twice", n);
    const Json* version = findKey(e, "version");
    if (!version || !version->is_string() || agent::versionStamp(version->get<std::string>()).empty())
      return failf("entry {}: \"version\" must be a text of the form <rev>+YYYY-MM-DD-HH-MM", n);
    const Json* expires = findKey(e, "expires");
    if (!expires || !expires->is_string()) return failf("entry {}: \"expires\" must be an RFC 3339 time", n);
    auto until = agent::parseRfc3339(expires->get<std::string>());
    if (!until) return failf("entry {}: \"expires\": {}", n, until.error().message());
    // An expiry equal to now counts as expired.
    if (*until <= agent::wallClockNow())
      return failf("entry {}: expired at {}; make a new manifest", n, agent::formatRfc3339(*until));
  }
  return {};
}

// Flushing after each message keeps stdout and stderr in the order written.
void print(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

constexpr const char* kUsage =
    "usage:\n"
    "  nolvane-sign keygen KEYFILE               make a signing key pair; prints the public key\n"
    "  nolvane-sign pubkey KEYFILE               print the public key of a private key\n"
    "  nolvane-sign manifest --version=V [--valid-days=N] OUT FILE...\n"
    "                                            write a release manifest listing FILEs as\n"
    "                                            release V (<rev>+YYYY-MM-DD-HH-MM), valid for\n"
    "                                            N days (default 30); re-sign before then\n"
    "  nolvane-sign sign KEYFILE [MANIFEST]      write MANIFEST.sig (default manifest.json)\n"
    "\n"
    "The public key goes into the agent's build: cmake -DNOLVANE_SIGNING_PUBKEY=<key>.\n"
    "Keep KEYFILE offline; it is never printed.\n";

}  // namespace

Result<std::string> keygen(const std::string& keyPath) {
  if (auto ready = sodiumReady(); !ready) return fail(ready.error());
  SecretSeed seed;
  randombytes_buf(seed.bytes, sizeof seed.bytes);
  std::string text = encodeBase64(seed.bytes) + "\n";
  auto st = writeNewFile(keyPath, text, 0600);
  // The text is wiped whether or not the write succeeded.
  wipe(text);
  if (!st) return fail(st.error());
  return publicOf(seed);
}

Result<std::string> publicKeyOf(const std::string& keyPath) {
  if (auto ready = sodiumReady(); !ready) return fail(ready.error());
  SecretSeed seed;
  if (auto st = loadSeed(keyPath, seed); !st) return fail(st.error());
  return publicOf(seed);
}

// The version is checked before any file is hashed. Names are the last path component, so dir/a
// and other/a collide and are refused; every entry gets the same version and expiry.
Result<std::string> buildManifest(const std::vector<std::string>& files, const std::string& version,
                                  agent::SystemTime expires) {
  if (agent::versionStamp(version).empty())
    return failf("version {} is not of the form <rev>+YYYY-MM-DD-HH-MM", quote(version));
  const std::string until = agent::formatRfc3339(expires);
  Json doc = Json::array();
  std::set<std::string> names;
  for (const auto& path : files) {
    std::string name = std::filesystem::path(path).filename().string();
    if (!names.insert(name).second) return failf("two release files are named {}", name);
    auto sha = agent::fileSha256(path);
    if (!sha) return fail(sha.error());
    doc.push_back(Json{{"name", name}, {"sha256", *sha}, {"version", version}, {"expires", until}});
  }
  return dumpIndented(doc) + "\n";
}

// Signs the bytes exactly as given, then verifies the detached signature with the agent's verifier
// and the derived public key; a failure is reported as a self-check error. Returns the 64-byte
// signature in base64 plus a newline.
Result<std::string> signBytes(const std::string& keyPath, std::string_view bytes) {
  if (auto ready = sodiumReady(); !ready) return fail(ready.error());
  SecretSeed seed;
  if (auto st = loadSeed(keyPath, seed); !st) return fail(st.error());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.bytes);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
  sodium_memzero(sk, sizeof sk);
  // Check the result the way the agent will before publishing it.
  std::string sigBytes(reinterpret_cast<char*>(sig), sizeof sig);
  if (auto v = agent::verifyManifestSignature(bytes, sigBytes, encodeBase64(pk)); !v)
    return wrapErr("self-check", v.error());
  return encodeBase64(sig) + "\n";
}

Status signManifest(const std::string& keyPath, const std::string& manifestPath) {
  auto manifest = readFile(manifestPath);
  if (!manifest) return fail(manifest.error());
  // The manifest is checked before the key is read, so a bad manifest never loads the seed.
  if (auto ok = checkManifest(*manifest); !ok) return wrapErr(manifestPath, ok.error());
  auto sig = signBytes(keyPath, *manifest);
  if (!sig) return fail(sig.error());
  return writeFileAtomic(manifestPath + ".sig", *sig, 0644);
}

// Help goes to out with status 0; usage errors go to err with status 2; a failed command prints
// one line to err and returns 1.
int runSignTool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto usage = [&](int status) {
    print(status == 0 ? out : err, kUsage);
    return status;
  };
  auto failed = [&](const Error& e) {
    print(err, "nolvane-sign: " + e.message() + "\n");
    return 1;
  };
  if (args.empty()) return usage(2);
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return usage(0);
  // keygen and pubkey take exactly one argument; any other count falls through to the usage error
  // at the end.
  if (cmd == "keygen" && args.size() == 2) {
    auto pub = keygen(args[1]);
    if (!pub) return failed(pub.error());
    // The public key alone goes to out so it can be captured; the note goes to err.
    print(out, *pub + "\n");
    print(err, "nolvane-sign: private key written to " + args[1] +
                   " (mode 0600); build the agent with -DNOLVANE_SIGNING_PUBKEY=" + *pub + "\n");
    return 0;
  }
  if (cmd == "pubkey" && args.size() == 2) {
    auto pub = publicKeyOf(args[1]);
    if (!pub) return failed(pub.error());
    print(out, *pub + "\n");
    return 0;
  }
  if (cmd == "manifest") {
    std::string version;
    int days = kDefaultValidDays;
    std::vector<std::string> rest;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (hasPrefix(a, "--version=")) {
        // 10 is the length of "--version="; a later flag overrides an earlier one.
        version = a.substr(10);
      } else if (hasPrefix(a, "--valid-days=")) {
        std::string v = a.substr(13);
        // The whole text must parse: "7x" stops at x and is refused, and "0" parses but fails the
        // range check.
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), days);
        if (ec != std::errc() || end != v.data() + v.size() || days < 1 || days > 3650) {
          print(err, "nolvane-sign: --valid-days wants a whole number of days from 1 to 3650\n");
          return usage(2);
        }
      } else if (hasPrefix(a, "-")) {
        return usage(2);
      } else {
        rest.push_back(a);
      }
    }
    // rest[0] is OUT and at least one FILE must follow.
    if (rest.size() < 2) return usage(2);
    if (version.empty()) {
      print(err, "nolvane-sign: manifest needs --version=<rev>+YYYY-MM-DD-HH-MM, the release's version\n");
      return usage(2);
    }
    // std::chrono::days is 24 hours, so the default 30 gives now plus 720 hours.
    auto expires = agent::wallClockNow() + std::chrono::days(days);
    auto text = buildManifest({rest.begin() + 1, rest.end()}, version, expires);
    if (!text) return failed(text.error());
    if (auto st = writeFileAtomic(rest[0], *text, 0644); !st) return failed(st.error());
    print(err, fmt::format("nolvane-sign: wrote {} with {} file(s), version {}, valid until {}\n", rest[0],
                           rest.size() - 1, version, agent::formatRfc3339(expires)));
    return 0;
  }
  if (cmd == "sign" && (args.size() == 2 || args.size() == 3)) {
    // With no MANIFEST argument, manifest.json in the working directory is signed.
    std::string manifest = args.size() == 3 ? args[2] : "manifest.json";
    if (auto st = signManifest(args[1], manifest); !st) return failed(st.error());
    print(err, "nolvane-sign: wrote " + manifest + ".sig\n");
    return 0;
  }
  return usage(2);
}

}  // namespace nolvane::sign
