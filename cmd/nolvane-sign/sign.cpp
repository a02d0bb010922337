#include "sign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "agent/manifest.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"

namespace nolvane::sign {

namespace {

// The seed of the private key, wiped when it goes out of scope.
class SecretSeed {
 public:
  SecretSeed() { sodium_mlock(bytes, sizeof bytes); }
  ~SecretSeed() { sodium_munlock(bytes, sizeof bytes); }  // also zeroes
  SecretSeed(const SecretSeed&) = delete;
  SecretSeed& operator=(const SecretSeed&) = delete;
  unsigned char bytes[crypto_sign_SEEDBYTES];
};

void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return failf("{} already exists; refusing to overwrite a signing key", path);
    return fail(sysError("create " + path, errno));
  }
  // The umask may have narrowed the mode; set it before any byte lands.
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t off = 0; ok && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  int e = errno;
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return fail(sysError("write " + path, e));
  }
  return {};
}

Status loadSeed(const std::string& keyPath, SecretSeed& seed) {
  struct stat st {};
  if (::stat(keyPath.c_str(), &st) != 0) return fail(sysError("private key " + keyPath, errno));
  if (st.st_mode & 077)
    return failf("private key {} is accessible by other users (mode {:04o}); run chmod 600 on it", keyPath,
                 st.st_mode & 07777);
  auto text = readFile(keyPath);
  if (!text) return fail(text.error());
  auto raw = agent::decodeBase64(trimSpace(*text));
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

std::string publicOf(const SecretSeed& seed) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.bytes);
  sodium_memzero(sk, sizeof sk);
  return agent::encodeBase64(pk);
}

// The shape the agent reads: an array of objects with a text "name" and a
// 64-hex-digit "sha256", each name once.
Status checkManifest(const std::string& text) {
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_array()) return failf("not a JSON array");
  std::set<std::string> names;
  for (const Json& e : doc) {
    const Json* name = e.is_object() ? findKey(e, "name") : nullptr;
    const Json* sha = e.is_object() ? findKey(e, "sha256") : nullptr;
    if (!name || !name->is_string() || !sha || !sha->is_string())
      return failf("every entry needs a text \"name\" and \"sha256\"");
    if (!agent::isSHA256Hex(sha->get<std::string>()))
      return failf("entry {}: \"sha256\" is not 64 hex digits", name->get<std::string>());
    if (!names.insert(name->get<std::string>()).second)
      return failf("entry {} appears twice", name->get<std::string>());
  }
  return {};
}

void print(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

constexpr const char* kUsage =
    "usage:\n"
    "  nolvane-sign keygen KEYFILE               make a signing key pair; prints the public key\n"
    "  nolvane-sign pubkey KEYFILE               print the public key of a private key\n"
    "  nolvane-sign manifest OUT FILE...         write a release manifest listing FILEs\n"
    "  nolvane-sign sign KEYFILE [MANIFEST]      write MANIFEST.sig (default manifest.json)\n"
    "\n"
    "The public key goes into the agent's build: cmake -DNOLVANE_SIGNING_PUBKEY=<key>.\n"
    "Keep KEYFILE offline; it is never printed.\n";

}  // namespace

Result<std::string> keygen(const std::string& keyPath) {
  if (sodium_init() < 0) return failf("libsodium init failed");
  SecretSeed seed;
  randombytes_buf(seed.bytes, sizeof seed.bytes);
  std::string text = agent::encodeBase64(seed.bytes) + "\n";
  auto st = writeNewFile(keyPath, text, 0600);
  wipe(text);
  if (!st) return fail(st.error());
  return publicOf(seed);
}

Result<std::string> publicKeyOf(const std::string& keyPath) {
  if (sodium_init() < 0) return failf("libsodium init failed");
  SecretSeed seed;
  if (auto st = loadSeed(keyPath, seed); !st) return fail(st.error());
  return publicOf(seed);
}

Result<std::string> buildManifest(const std::vector<std::string>& files) {
  Json doc = Json::array();
  std::set<std::string> names;
  for (const auto& path : files) {
    std::string name = std::filesystem::path(path).filename().string();
    if (!names.insert(name).second) return failf("two release files are named {}", name);
    auto sha = agent::fileSHA256(path);
    if (!sha) return fail(sha.error());
    doc.push_back(Json{{"name", name}, {"sha256", *sha}});
  }
  return dumpIndented(doc) + "\n";
}

Status signManifest(const std::string& keyPath, const std::string& manifestPath) {
  if (sodium_init() < 0) return failf("libsodium init failed");
  auto manifest = readFile(manifestPath);
  if (!manifest) return fail(manifest.error());
  if (auto ok = checkManifest(*manifest); !ok) return wrapErr(manifestPath, ok.error());
  SecretSeed seed;
  if (auto st = loadSeed(keyPath, seed); !st) return fail(st.error());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.bytes);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest->data()), manifest->size(), sk);
  sodium_memzero(sk, sizeof sk);
  // Check the result the way the agent will before publishing it.
  std::string sigBytes(reinterpret_cast<char*>(sig), sizeof sig);
  if (auto v = agent::verifyManifestSignature(*manifest, sigBytes, agent::encodeBase64(pk)); !v)
    return wrapErr("self-check", v.error());
  return writeFileAtomic(manifestPath + ".sig", agent::encodeBase64(sig) + "\n", 0644);
}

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
  if (cmd == "keygen" && args.size() == 2) {
    auto pub = keygen(args[1]);
    if (!pub) return failed(pub.error());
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
  if (cmd == "manifest" && args.size() >= 3) {
    auto text = buildManifest({args.begin() + 2, args.end()});
    if (!text) return failed(text.error());
    if (auto st = writeFileAtomic(args[1], *text, 0644); !st) return failed(st.error());
    print(err, "nolvane-sign: wrote " + args[1] + " with " + std::to_string(args.size() - 2) + " file(s)\n");
    return 0;
  }
  if (cmd == "sign" && (args.size() == 2 || args.size() == 3)) {
    std::string manifest = args.size() == 3 ? args[2] : "manifest.json";
    if (auto st = signManifest(args[1], manifest); !st) return failed(st.error());
    print(err, "nolvane-sign: wrote " + manifest + ".sig\n");
    return 0;
  }
  return usage(2);
}

}  // namespace nolvane::sign
