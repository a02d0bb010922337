#include "agent/update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/commands.h"
#include "agent/update/install.h"
#include "agent/update/manifest.h"
#include "agent/processes.h"
#include "agent/update/progress.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/http_client.h"
#include "build_settings.h"

namespace nolvane::agent {

namespace {

// Bounds for bytes a hub sends us: a manifest lists a handful of files and
// a signature is 88 characters, so a larger answer is a broken or hostile hub.
constexpr size_t kManifestLimit = 4 << 20;
constexpr size_t kSignatureLimit = 64 << 10;

void say(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  if (text.empty() || text.back() != '\n') std::fputc('\n', out);
  std::fflush(out);
}

// A file we created and must not leave behind unless it is kept.
class DownloadFile {
 public:
  explicit DownloadFile(std::string path) : path_(std::move(path)) {}
  ~DownloadFile() { discard(); }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  Status create() {
    // Start from nothing: an existing file (or a link planted in its place)
    // must not be written through.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(Error(errnoText(errno)));
    // Nobody else may read or run it until its hash has matched.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(Error(errnoText(errno)));
    created_ = true;
    if (::fchmod(fd_, 0600) != 0) return fail(Error(errnoText(errno)));
    return {};
  }
  Status write(std::string_view data) {
    if (auto st = writeAll(fd_, data); !st) return fail(Error(errnoText(st.error().code())));
    return {};
  }
  // On disk before it is hashed and can replace the program file.
  Status sync() {
    if (::fsync(fd_) != 0) return fail(sysError("close " + path_, errno));
    return {};
  }
  // Only once its hash matched.
  Status makeExecutable() {
    if (::fchmod(fd_, 0755) != 0) return fail(sysError("chmod " + path_, errno));
    return {};
  }
  Status close() {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return fail(sysError("close " + path_, errno));
    return {};
  }
  void keep() { created_ = false; }
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (created_) ::unlink(path_.c_str());
    created_ = false;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
};

Result<std::string> fetchBody(const Context& ctx, const std::string& url, const char* what, size_t limit) {
  auto get = HttpResponse::open(ctx, url);
  if (!get) return fail(get.error());
  if ((*get)->status() != 200)
    return fail(Error(fmt::format("{} HTTP {}", what, (*get)->status()), ErrorKind::HttpStatus,
                      static_cast<int>((*get)->status())));
  return (*get)->readAll(limit);
}

}  // namespace

std::string trimBaseUrl(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

std::string manifestAddress(std::string_view server) { return trimBaseUrl(server) + "/download/manifest.json"; }
std::string manifestSigAddress(std::string_view server) { return manifestAddress(server) + ".sig"; }
std::string releaseAddress(std::string_view server, std::string_view asset, std::string_view sha256) {
  return fmt::format("{}/downloads/{}?v={}", trimBaseUrl(server), asset, sha256.substr(0, 12));
}

Result<std::string> fetchManifestBytes(const Context& ctx, const std::string& server) {
  return fetchBody(ctx, manifestAddress(server), "manifest", kManifestLimit);
}

Result<std::string> fetchManifestSig(const Context& ctx, const std::string& server) {
  auto body = fetchBody(ctx, manifestSigAddress(server), "signature", kSignatureLimit);
  if (!body) return fail(body.error());
  auto sig = decodeBase64(trimSpace(*body));
  if (!sig) return wrapErr("decode base64 sig", sig.error());
  return sig;
}

namespace {

// Signed manifests are checked against the key built in; --insecure skips
// that and keeps only the hash check.
Status checkManifestSignature(const Context& ctx, const UpdateSettings& s, const std::string& manifest) {
  if (s.insecure) {
    say(s.out,
        "nolvane update: --insecure given — SKIPPING manifest signature check.\n"
        "                Only safe over HTTPS to a hub you trust. SHA-256 of the\n"
        "                downloaded binary is still verified against the manifest.\n");
    return {};
  }
  if (trimSpace(s.signingPubKey).empty())
    return failf(
        "this binary has no signing pubkey baked in — refusing to self-update without signature verification "
        "(re-run with --insecure to accept SHA-256-only over a hub you trust, or reinstall a signed release)");
  auto sig = fetchManifestSig(ctx, s.server);
  if (!sig) {
    say(s.out,
        "nolvane update: this binary was built expecting a signed manifest,\n"
        "                but the hub didn't serve one. If you trust the hub\n"
        "                (and the connection over HTTPS), re-run with --insecure\n"
        "                to fall back to SHA-only verification. Long-term fix:\n"
        "                set up offline signing (see cmd/nolvane-sign).\n");
    return wrapErr("manifest signature fetch failed (refusing unsigned update)", sig.error());
  }
  if (auto v = verifyManifestSignature(manifest, *sig, s.signingPubKey); !v)
    return wrapErr("manifest signature did NOT verify — possible hub compromise; refusing", v.error());
  return {};
}

// The SHA-256 the manifest gives for our asset, once the manifest is
// trusted as far as the settings allow.
Result<std::string> releaseHash(const Context& ctx, const UpdateSettings& s) {
  auto manifest = fetchManifestBytes(ctx, s.server);
  if (!manifest) return wrapErr("manifest fetch failed (refusing to install unverified binary)", manifest.error());
  if (auto checked = checkManifestSignature(ctx, s, *manifest); !checked) return fail(checked.error());

  auto entry = findManifestEntry(*manifest, s.assetName);
  if (!entry) return failf("manifest has no entry for {} — refusing to install unverified binary", s.assetName);
  // A verified manifest is authentic, not fresh: refuse a replayed old one.
  // Without a signature check there is nothing to trust these fields on.
  if (!s.insecure)
    if (auto ok = checkRelease(*entry, s.assetName, s.runningVersion, wallClockNow()); !ok)
      return fail(ok.error());
  return entry->sha256;
}

// The release into `file`, never more than the settings' download limit,
// with a progress line; on disk when this returns.
Status download(const Context& ctx, const UpdateSettings& s, const std::string& url, DownloadFile& file) {
  say(s.out, fmt::format("nolvane: fetching {}\n", url));
  auto get = HttpResponse::open(ctx, url);
  if (!get) return wrapErr("download", get.error());
  HttpResponse& body = **get;
  if (body.status() != 200)
    return fail(Error(fmt::format("download: HTTP {}", body.status()), ErrorKind::HttpStatus,
                      static_cast<int>(body.status())));

  if (body.contentLength() > s.downloadLimit)
    return failf("download: the hub announces {} bytes, more than the {} a release may have", body.contentLength(),
                 humanBytes(static_cast<uint64_t>(s.downloadLimit)));

  if (auto c = file.create(); !c) {
    file.discard();
    return wrapErr("create " + file.path(), c.error());
  }
  ProgressReader progress([&body](std::span<char> buf) { return body.read(buf); }, body.contentLength(),
                          Clock::now(), s.out);
  char buf[32768];
  int64_t written = 0;
  for (;;) {
    auto n = progress.read(buf);
    if (!n) {
      say(s.out, "");  // end the progress line before the error is printed
      return wrapErr("write " + file.path(), n.error());
    }
    if (*n == 0) break;
    // Also when the hub announced no length, or a wrong one.
    written += static_cast<int64_t>(*n);
    if (written > s.downloadLimit) {
      say(s.out, "");
      return failf("write {}: the release is larger than the {} a release may have", file.path(),
                   humanBytes(static_cast<uint64_t>(s.downloadLimit)));
    }
    if (auto w = file.write(std::string_view(buf, *n)); !w) {
      say(s.out, "");
      return wrapErr("write " + file.path(), w.error());
    }
  }
  progress.finish();
  return file.sync();
}

// Only a file whose hash matches the manifest replaces the program.
Status installVerified(const UpdateSettings& s, DownloadFile& file, const std::string& want) {
  auto got = fileSha256(file.path());
  if (!got) return wrapErr("hash new", got.error());
  if (!sameHex(*got, want))
    return failf(
        "sha256 mismatch — downloaded {} but manifest expected {}; aborting install (Cloudflare may be holding a "
        "stale binary — retry in 60s)",
        got->substr(0, 12), want.substr(0, 12));
  if (auto x = file.makeExecutable(); !x) return fail(x.error());
  if (auto c = file.close(); !c) return fail(c.error());

  if (auto i = s.install(file.path(), s.programPath); !i) return wrapErr("install", i.error());
  file.keep();  // it is the program file now
  say(s.out, fmt::format("nolvane: installed to {} (sha256 {}… verified against manifest)\n", s.programPath,
                         got->substr(0, 12)));
  return {};
}

}  // namespace

Status updateProgram(const Context& ctx, const UpdateSettings& s) {
  std::string currentHash;
  if (auto h = fileSha256(s.programPath)) currentHash = *h;

  auto want = releaseHash(ctx, s);
  if (!want) return fail(want.error());
  if (!currentHash.empty() && sameHex(currentHash, *want)) {
    say(s.out, "nolvane: already up to date (sha256 match) — nothing changed");
    return {};
  }

  DownloadFile file(s.programPath + ".new");
  if (auto got = download(ctx, s, releaseAddress(s.server, s.assetName, *want), file); !got) return got;
  return installVerified(s, file, *want);
}

Status runUpdate(const Context& ctx, const std::string& server, bool insecure, const std::string& confDir) {
  UpdateSettings s;
  s.server = server;
  s.insecure = insecure;
  s.signingPubKey = build::kSigningPubKey;
  auto own = ownProgramPath();
  if (!own) return fail(own.error());
  s.programPath = *own;
  if (auto package = owningPackage(ctx, s.programPath))
    return failf("{} belongs to the {} package: upgrade it with apt, not with `nolvane update`", s.programPath,
                 *package);
  s.assetName = assetName();
  s.runningVersion = build::kVersion;
  s.install = [confDir](const std::string& download, const std::string& program) {
    return replaceRunningBinary(download, program, confDir);
  };
  return updateProgram(ctx, s);
}

}  // namespace nolvane::agent
