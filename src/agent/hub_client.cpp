#include "agent/hub_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>

#include "agent/tls_policy.h"
#include "agent/version.h"
#include "base/fd.h"
#include "base/http_client.h"
#include "base/hostname.h"
#include "base/logger.h"
#include "base/format.h"
#include "build_settings.h"

namespace nolvane::agent {

namespace {

// Error bodies are cut here; a success body beyond kMaxAnswer is not a record.
constexpr size_t kErrorBodyLimit = 4096;
constexpr size_t kMaxAnswer = 1 << 20;

// The URL for messages, with any password in it masked.
std::string redactedUrl(const std::string& url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', start);
  auto slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// A header value must not carry line breaks or other control bytes.
bool headerSafe(const std::string& v) {
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

// The body is the hub's text and ends up on terminals and in the log.
Error makeHttpError(int status, const std::string& body) {
  return Error(fmt::format("HTTP {}: {}", status, stripControls(body)), ErrorKind::HttpStatus, status);
}

std::optional<HttpError> findHttpError(const Error& err) {
  const Error* e = err.find(ErrorKind::HttpStatus);
  if (!e) return std::nullopt;
  std::string prefix = fmt::format("HTTP {}: ", e->code());
  std::string body = hasPrefix(e->message(), prefix) ? e->message().substr(prefix.size()) : std::string();
  return HttpError{e->code(), body};
}

std::string bootstrapRequestBody(const std::string& hostname, const std::string& pubKey, bool forceRebind) {
  Json j = Json::object();
  j["arch"] = build::kArch;
  j["force_rebind"] = forceRebind;
  j["hostname"] = hostname;
  j["os"] = build::kOs;
  j["public_key"] = pubKey;
  j["version"] = buildVersion();
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<BootstrapResponse> bootstrap(const Context& ctx, const std::string& server, const std::string& token,
                                const std::string& pubKey, bool forceRebind) {
  std::string body = bootstrapRequestBody(hostName(), pubKey, forceRebind);
  std::string url = server + "/api/v1/bootstrap";
  std::string shown = quote(redactedUrl(url));

  // An unusable URL fails before anything is sent.
  auto parts = parseUrl(url);
  if (!parts) return failf("parse {}: {}", shown, parts.error().message());
  if (auto tls = checkServerScheme(parts->scheme, parts->host); !tls)
    return failf("Post {}: {}", shown, tls.error().message());
  // Never echo the token: it is a credential.
  if (!headerSafe(token)) return failf("Post {}: the device token contains control characters", shown);

  HttpRequest request{.method = "POST",
                      .url = url,
                      .headers = {"Content-Type: application/json", "Authorization: Bearer " + token,
                                  "X-Nolvane-Agent-Caps: routes-split", "Expect:"},
                      .body = body,
                      .label = "Post " + shown};
  // The end of the context is named after the request, like any transport failure.
  auto named = [&](const Error& e) {
    return fail(e.is(ErrorKind::Cancelled) || e.is(ErrorKind::Deadline) ? Error::wrap(request.label, e) : e);
  };
  auto answer = HttpResponse::open(ctx, request);
  if (!answer) return named(answer.error());
  long status = (*answer)->status();
  if (status != 200) {
    // Only the start of an error body is kept; the rest is never read. A
    // body cut short (the hub closed early, the time limit) ends where it
    // stopped: the status still decides, so a 409 still reaches the prompt.
    std::string text;
    char buf[4096];
    while (text.size() < kErrorBodyLimit) {
      auto n = (*answer)->read(std::span(buf, std::min(sizeof buf, kErrorBodyLimit - text.size())));
      if (!n && n.error().is(ErrorKind::Cancelled)) return named(n.error());
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    return fail(makeHttpError(static_cast<int>(status), trimSpace(text)));
  }
  auto text = (*answer)->readPrefix(kMaxAnswer + 1);
  if (!text) return named(text.error());
  if (text->size() > kMaxAnswer) return failf("decode: answer larger than {} bytes", kMaxAnswer);
  std::string& answerBody = *text;
  Json j;
  try {
    j = Json::parse(answerBody);
  } catch (const Json::exception& ex) {
    return wrapErr("decode", Error(ex.what()));
  }
  auto rec = bootstrapFromJson(j);
  if (!rec) return wrapErr("decode", rec.error());
  return rec;
}

bool confirmRebind(const Context& ctx) {
  UniqueFd in(::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in) {
    tellLine("");
    tellLine("nolvane: device is already bound to a different key, and no TTY is available");
    tellLine("         for the confirmation prompt. Re-run nolvane with --force-rebind to replace.");
    return false;
  }
  UniqueFd out(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  std::string prompt =
      "\n"
      "nolvane: this device is already registered under a different WireGuard key.\n"
      "         If you reinstalled nolvane or lost the previous private key, you can\n"
      "         re-bind to THIS machine. The old install (if any) will stop working.\n"
      "\n"
      "Re-bind now? Type y and press Enter (anything else cancels): ";
  int dst = out ? out.get() : STDERR_FILENO;
  (void)writeAll(dst, prompt);  // a prompt nobody sees is answered "no" below
  // One line, read byte by byte so nothing after it is consumed; a cancelled
  // context (Ctrl-C at the prompt) counts as no.
  std::string answer;
  for (;;) {
    auto ready = pollFd(ctx, in.get(), POLLIN, std::chrono::hours(24));
    if (!ready) {
      answer.clear();
      break;
    }
    if (*ready == 0) continue;
    char c;
    ssize_t n = ::read(in.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) answer.clear();
    if (n <= 0 || c == '\n' || answer.size() > 4096) break;
    answer.push_back(c);
  }
  answer = trimSpace(answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace nolvane::agent
