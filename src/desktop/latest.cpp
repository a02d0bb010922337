// The hub's latest-version endpoint.
#include <sstream>

#include "base/http_client.h"
#include "base/json.h"
#include "desktop/versions.h"

namespace nolvane::desktop {

namespace {

// Two short version texts; anything longer is not this endpoint's answer.
constexpr size_t kMaxAnswer = 64 * 1024;

}  // namespace

Result<Latest> queryLatestFrom(const Context& ctx, const std::string& hubUrl) {
  auto get = HttpResponse::open(ctx, hubUrl + "/api/latest-version");
  if (!get) return fail(get.error());
  // The answer (and its connection) is released when `get` goes out of scope,
  // on every path below.
  if ((*get)->status() != 200)
    return fail(Error(fmt::format("status {}", (*get)->status()), ErrorKind::HttpStatus, static_cast<int>((*get)->status())));
  auto body = (*get)->readAll(kMaxAnswer);
  if (!body) return fail(body.error());
  // The first JSON value only: a stream read stops after it, so trailing
  // data is ignored.
  Json j;
  std::istringstream in(*body);
  try {
    in >> j;
  } catch (const Json::exception& e) {
    return failf("latest version: {}", e.what());
  }
  if (!j.is_object()) return failf("latest version: not a JSON object");
  Latest out;
  for (auto [key, field] : {std::pair{"cli", &out.cli}, {"desktop", &out.desktop}}) {
    const Json* v = findKey(j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return failf("latest version: field {} is not a string", key);
    *field = v->get<std::string>();
  }
  return out;
}

}  // namespace nolvane::desktop
