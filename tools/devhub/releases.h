#pragma once
// Release files of the development hub, served from one directory:
//
//   GET /download/manifest.json       <dir>/manifest.json
//   GET /download/manifest.json.sig   <dir>/manifest.json.sig
//   GET /downloads/<name>?v=...       <dir>/<name>
//   GET /api/latest-version           {"cli": "...", "desktop": "..."}
//
// Files are read on every request, so a test can publish a new release by
// rewriting the directory. Switches for tests (loopback only):
//
//   POST /_control/releases   {"tamper_manifest": true, "wrong_signature": true,
//                              "no_signature": true, "wrong_binary": true,
//                              "download_delay_ms": 3000, "download_status": 500,
//                              "download_chunked": true,
//                              "expired_manifest": true, "manifest_version": "...",
//                              "legacy_manifest": true}
//                             replaces every release switch (keys left out are off)
//
// The last three serve what a replayed, correctly signed old manifest would
// be: every entry's "expires" an hour in the past, its "version" replaced,
// or both fields left out as in manifests made before they existed. The hub
// re-signs the changed manifest with the release key (--release-key);
// without one these switches are refused.
//   GET  /_control/releases   {"manifest": n, "signature": n, "downloads": n}
//                             requests served so far
//   POST /_control/latest-version  {"cli": "...", "desktop": "...", "status": 404,
//                              "body": "{...}", "delay_ms": 8000}
//                             sets the versions given, and replaces the answer's
//                             switches: an error status, a raw body in place of
//                             the record, a delay (keys left out are off)
#include <string>

#include "server.h"

namespace nolvane::devhub {

void registerReleases(Server& server, const std::string& dir, const std::string& releaseKey,
                      const std::string& latestCli, const std::string& latestDesktop);

}  // namespace nolvane::devhub
