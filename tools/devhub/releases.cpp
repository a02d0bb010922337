#include "releases.h"

#include <sodium.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/update/manifest.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "sign.h"

namespace nolvane::devhub {

namespace {

struct Switches {
  bool tamperManifest = false;  // one byte of the manifest changed after signing
  bool wrongSignature = false;  // a well-formed signature by another key
  bool noSignature = false;     // the signature answers 404
  bool wrongBinary = false;     // one byte of every release file changed
  int downloadDelayMs = 0;      // wait before answering a release file
  int downloadStatus = 0;       // answer release files with this status when non-zero
  bool downloadChunked = false;  // release files announce no length
  // A replayed old manifest, re-signed with the release key:
  bool expiredManifest = false;  // every "expires" an hour before the switch was set
  // Fixed when the switch is set: the manifest and its signature are two
  // requests, and both must be made of the same text.
  std::string expiredAt;
  std::string manifestVersion;   // every "version" this text, when not empty
  bool legacyManifest = false;   // no "version" and no "expires"

  bool rewritesManifest() const { return expiredManifest || legacyManifest || !manifestVersion.empty(); }
};

// How /api/latest-version misbehaves for the desktop app's tests.
struct LatestSwitches {
  int status = 0;                   // answer with this status when non-zero
  std::optional<std::string> body;  // answer with this raw body instead of the record
  int delayMs = 0;                  // wait this long before answering
};

struct Releases {
  std::string dir;
  std::string releaseKey;
  std::mutex mu;
  Switches sw;
  std::string cli, desktop;
  LatestSwitches latest;
  int manifestCount = 0, signatureCount = 0, downloadCount = 0;
  unsigned char otherKey[crypto_sign_SECRETKEYBYTES];  // signs the wrong signatures

  Switches switches() {
    std::lock_guard lk(mu);
    return sw;
  }
  void count(int Releases::*counter) {
    std::lock_guard lk(mu);
    ++(this->*counter);
  }
};

// A file of the release directory; none without a directory.
Result<std::string> releaseFile(const Releases& r, const std::string& name) {
  if (r.dir.empty()) return failf("no release directory");
  return readFile(r.dir + "/" + name);
}

// The manifest as served and its signature: the file's own, or for a
// rewritten manifest a fresh one by the release key.
struct Served {
  std::string manifest, signature;
};
Result<Served> servedManifest(const Releases& r, const Switches& s) {
  auto manifest = releaseFile(r, "manifest.json");
  if (!manifest) return fail(manifest.error());
  if (!s.rewritesManifest()) {
    auto sig = releaseFile(r, "manifest.json.sig");
    return Served{*manifest, sig.value_or("")};
  }
  Json doc = Json::parse(*manifest, nullptr, false);
  if (!doc.is_array()) return failf("manifest.json is not an array");
  for (Json& e : doc) {
    if (!e.is_object()) continue;
    if (s.legacyManifest) {
      e.erase("version");
      e.erase("expires");
      continue;
    }
    if (!s.manifestVersion.empty()) e["version"] = s.manifestVersion;
    if (s.expiredManifest) e["expires"] = s.expiredAt;
  }
  std::string text = dumpIndented(doc) + "\n";
  auto sig = sign::signBytes(r.releaseKey, text);
  if (!sig) return fail(sig.error());
  return Served{text, *sig};
}

Response json(const Request& req, int status, const Json& j) {
  return textResponse(req, status, "application/json", j.dump() + "\n");
}

Response notFound(const Request& req) { return textResponse(req, 404, "text/plain", "not found\n"); }

// A release file name is one plain path element: nothing outside the
// directory, no hidden files.
bool plainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// The first hex digit of the first "sha256" value, changed; the manifest's
// signature no longer matches and the entry names another file.
std::string tamper(std::string manifest) {
  size_t key = manifest.find("\"sha256\"");
  size_t at = key == std::string::npos ? std::string::npos : manifest.find('"', manifest.find(':', key));
  if (at == std::string::npos || at + 1 >= manifest.size()) {
    manifest.push_back(' ');
    return manifest;
  }
  char& c = manifest[at + 1];
  c = c == '0' ? '1' : '0';
  return manifest;
}

Handler loopbackOnly(Handler h) {
  return [h = std::move(h)](const Request& req, const Peer& peer) {
    if (!peer.isLoopback()) return json(req, 403, Json{{"error", "control is loopback only"}});
    return h(req, peer);
  };
}

Result<Switches> parseSwitches(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return failf("release switches must be a JSON object");
  Switches s;
  try {
    s.tamperManifest = j.value("tamper_manifest", false);
    s.wrongSignature = j.value("wrong_signature", false);
    s.noSignature = j.value("no_signature", false);
    s.wrongBinary = j.value("wrong_binary", false);
    s.downloadDelayMs = j.value("download_delay_ms", 0);
    s.downloadStatus = j.value("download_status", 0);
    s.downloadChunked = j.value("download_chunked", false);
    s.expiredManifest = j.value("expired_manifest", false);
    s.expiredAt = agent::formatRfc3339(agent::wallClockNow() - std::chrono::hours(1));
    s.manifestVersion = j.value("manifest_version", std::string());
    s.legacyManifest = j.value("legacy_manifest", false);
  } catch (const Json::exception& e) {
    return failf("release switches: {}", e.what());
  }
  return s;
}

}  // namespace

void registerReleases(Server& server, const std::string& dir, const std::string& releaseKey,
                      const std::string& latestCli, const std::string& latestDesktop) {
  // Lives as long as the server's routes, which is the process.
  auto r = std::make_shared<Releases>();
  r->dir = dir;
  r->releaseKey = releaseKey;
  r->cli = latestCli;
  r->desktop = latestDesktop;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, r->otherKey);

  server.route("GET", "/download/manifest.json", [r](const Request& req, const Peer&) {
    r->count(&Releases::manifestCount);
    Switches s = r->switches();
    auto served = servedManifest(*r, s);
    if (!served) return notFound(req);
    return textResponse(req, 200, "application/json", s.tamperManifest ? tamper(served->manifest) : served->manifest);
  });

  server.route("GET", "/download/manifest.json.sig", [r](const Request& req, const Peer&) {
    r->count(&Releases::signatureCount);
    Switches s = r->switches();
    if (s.noSignature) return notFound(req);
    auto served = servedManifest(*r, s);
    if (!served) return notFound(req);
    if (s.wrongSignature) {
      const std::string& manifest = served->manifest;
      unsigned char sig[crypto_sign_BYTES];
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                           r->otherKey);
      return textResponse(req, 200, "text/plain", encodeBase64(sig) + "\n");
    }
    if (served->signature.empty()) return notFound(req);
    return textResponse(req, 200, "text/plain", served->signature);
  });

  server.routePrefix("GET", "/downloads/", [r](const Request& req, const Peer&) {
    r->count(&Releases::downloadCount);
    Switches s = r->switches();
    if (s.downloadDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.downloadDelayMs));
    if (s.downloadStatus != 0) return textResponse(req, s.downloadStatus, "text/plain", "release switch\n");
    std::string name = requestPath(req).substr(std::string("/downloads/").size());
    if (!plainName(name)) return notFound(req);
    auto body = releaseFile(*r, name);
    if (!body) return notFound(req);
    if (s.wrongBinary) {
      if (body->empty()) body->push_back('\0');
      body->back() = static_cast<char>(body->back() ^ 0x01);
    }
    Response res = textResponse(req, 200, "application/octet-stream", std::move(*body));
    if (s.downloadChunked) res.chunked(true);  // drops the announced length
    return res;
  });

  server.route("GET", "/api/latest-version", [r](const Request& req, const Peer&) {
    LatestSwitches sw;
    Json record;
    {
      std::lock_guard lk(r->mu);
      sw = r->latest;
      record = Json{{"cli", r->cli}, {"desktop", r->desktop}};
    }
    if (sw.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sw.delayMs));
    int status = sw.status != 0 ? sw.status : 200;
    if (sw.body) return textResponse(req, status, "application/json", *sw.body);
    return json(req, status, record);
  });

  server.route("POST", "/_control/releases", loopbackOnly([r](const Request& req, const Peer&) {
                 auto s = parseSwitches(req.body());
                 if (!s) return json(req, 400, Json{{"error", s.error().message()}});
                 if (s->rewritesManifest() && r->releaseKey.empty())
                   return json(req, 400, Json{{"error", "re-signing a manifest needs the hub's --release-key"}});
                 std::lock_guard lk(r->mu);
                 r->sw = *s;
                 return json(req, 200, Json{{"ok", true}});
               }));
  server.route("GET", "/_control/releases", loopbackOnly([r](const Request& req, const Peer&) {
                 std::lock_guard lk(r->mu);
                 return json(req, 200,
                             Json{{"manifest", r->manifestCount},
                                  {"signature", r->signatureCount},
                                  {"downloads", r->downloadCount}});
               }));
  server.route("POST", "/_control/latest-version", loopbackOnly([r](const Request& req, const Peer&) {
                 Json j = Json::parse(req.body(), nullptr, false);
                 auto bad = [&] {
                   return json(req, 400, Json{{"error", "want {\"cli\": \"...\", \"desktop\": \"...\", \"status\": n, "
                                                        "\"body\": \"...\", \"delay_ms\": n}"}});
                 };
                 if (!j.is_object()) return bad();
                 LatestSwitches sw;
                 for (const char* key : {"cli", "desktop", "body"})
                   if (j.contains(key) && !j[key].is_string()) return bad();
                 for (const char* key : {"status", "delay_ms"})
                   if (j.contains(key) && !j[key].is_number_integer()) return bad();
                 sw.status = j.value("status", 0);
                 sw.delayMs = j.value("delay_ms", 0);
                 if (j.contains("body")) sw.body = j["body"].get<std::string>();
                 std::lock_guard lk(r->mu);
                 if (j.contains("cli")) r->cli = j["cli"].get<std::string>();
                 if (j.contains("desktop")) r->desktop = j["desktop"].get<std::string>();
                 r->latest = sw;
                 return json(req, 200, Json{{"ok", true}});
               }));
}

}  // namespace nolvane::devhub
