#include "agent/hub_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "agent/version.h"
#include "base/logger.h"
#include "base/format.h"
#include "build_settings.h"

namespace nolvane::agent {

namespace {

// Error bodies are cut here; a success body beyond kMaxAnswer is not a record.
constexpr size_t kErrorBodyLimit = 4096;
constexpr size_t kMaxAnswer = 1 << 20;

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The URL for messages, with any password in it masked.
std::string redactedURL(const std::string& url) {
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

struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool cut = false;  // we stopped reading the body on purpose
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  // Keeps what the answer needs and stops the transfer once there is enough:
  // 4096 bytes of an error body, or more than any record can be.
  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    size_t limit = status == 200 ? kMaxAnswer + 1 : kErrorBodyLimit;
    size_t take = std::min(size * n, limit - std::min(limit, t->body.size()));
    t->body.append(data, take);
    if (t->body.size() >= limit) {
      t->cut = true;
      return 0;
    }
    return size * n;
  }
};

// Runs the transfer until it ends or ctx does.
Status perform(const Context& ctx, Transfer& t, const std::string& what) {
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return failf("{}: cannot start the request", what);
  for (;;) {
    if (auto e = ctx.err()) return wrapErr(what, *e);
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(t.multi, &running); mc != CURLM_OK)
      return failf("{}: {}", what, curl_multi_strerror(mc));
    if (running == 0) break;
    curl_waitfd cancel{ctx.pollFd(), CURL_WAIT_POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining(std::chrono::seconds(1)));
    int timeoutMs = static_cast<int>(std::clamp<long long>(left.count(), 1, 1000));
    if (CURLMcode mc = curl_multi_poll(t.multi, &cancel, 1, timeoutMs, nullptr); mc != CURLM_OK)
      return failf("{}: {}", what, curl_multi_strerror(mc));
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(t.multi, &left))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  if (result == CURLE_WRITE_ERROR && t.cut) return {};
  if (result != CURLE_OK) return failf("{}: {}", what, t.errbuf[0] ? t.errbuf : curl_easy_strerror(result));
  return {};
}

}  // namespace

Error makeHttpError(int status, const std::string& body) {
  return Error(fmt::format("HTTP {}: {}", status, body), ErrorKind::HttpStatus, status);
}

std::optional<httpError> findHttpError(const Error& err) {
  const Error* e = err.find(ErrorKind::HttpStatus);
  if (!e) return std::nullopt;
  std::string prefix = fmt::format("HTTP {}: ", e->code());
  std::string body = hasPrefix(e->message(), prefix) ? e->message().substr(prefix.size()) : std::string();
  return httpError{e->code(), body};
}

std::string bootstrapRequestBody(const std::string& hostname, const std::string& pubKey, bool forceRebind) {
  Json j = Json::object();
  j["arch"] = build::kArch;
  j["force_rebind"] = forceRebind;
  j["hostname"] = hostname;
  j["os"] = build::kOS;
  j["public_key"] = pubKey;
  j["version"] = buildVersion();
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<bootstrapResp> bootstrap(const Context& ctx, const std::string& server, const std::string& token,
                                const std::string& pubKey, bool forceRebind) {
  curlGlobalInit();
  std::string body = bootstrapRequestBody(hostName(), pubKey, forceRebind);
  std::string url = server + "/api/v1/bootstrap";
  std::string shown = quote(redactedURL(url));

  // An unusable URL fails before anything is sent.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return failf("parse {}: out of memory", shown);
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return failf("parse {}: {}", shown, curl_url_strerror(uc));
  char* scheme = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string schemeText = scheme ? scheme : "";
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https")
    return failf("Post {}: unsupported protocol scheme {}", shown, quote(schemeText));
  // Never echo the token: it is a credential.
  if (!headerSafe(token)) return failf("Post {}: the device token contains control characters", shown);

  Transfer t;
  t.multi = curl_multi_init();
  t.easy = curl_easy_init();
  if (!t.multi || !t.easy) return failf("Post {}: cannot set up the HTTP client", shown);
  std::string auth = "Authorization: Bearer " + token;
  for (const char* h : {"Content-Type: application/json", auth.c_str(), "X-Nolvane-Agent-Caps: routes-split",
                        "Expect:"})
    t.headers = curl_slist_append(t.headers, h);
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "nolvane");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect from an HTTPS hub must not carry the token over plain HTTP.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, schemeText == "https" ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The system trust store, unless the usual variables point at another bundle.
  for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (const char* bundle = std::getenv(var); bundle && *bundle) {
      curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
      break;
    }
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  if (auto st = perform(ctx, t, "Post " + shown); !st) return fail(st.error());
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail(makeHttpError(static_cast<int>(status), trimSpace(t.body)));
  if (t.body.size() > kMaxAnswer) return failf("decode: answer larger than {} bytes", kMaxAnswer);
  Json j;
  try {
    j = Json::parse(t.body);
  } catch (const Json::exception& ex) {
    return wrapErr("decode", Error(ex.what()));
  }
  auto rec = bootstrapFromJson(j);
  if (!rec) return wrapErr("decode", rec.error());
  return rec;
}

bool confirmRebind(const Context& ctx) {
  int in = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) {
    tellLine("");
    tellLine("nolvane: device is already bound to a different key, and no TTY is available");
    tellLine("         for the confirmation prompt. Re-run nolvane with --force-rebind to replace.");
    return false;
  }
  int out = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  std::string prompt =
      "\n"
      "nolvane: this device is already registered under a different WireGuard key.\n"
      "         If you reinstalled nolvane or lost the previous private key, you can\n"
      "         re-bind to THIS machine. The old install (if any) will stop working.\n"
      "\n"
      "Re-bind now? Type y and press Enter (anything else cancels): ";
  int dst = out >= 0 ? out : STDERR_FILENO;
  for (size_t off = 0; off < prompt.size();) {
    ssize_t n = ::write(dst, prompt.data() + off, prompt.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // One line, read byte by byte so nothing after it is consumed; a cancelled
  // context (Ctrl-C at the prompt) counts as no.
  std::string answer;
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {ctx.pollFd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents || ctx.done()) {
      answer.clear();
      break;
    }
    char c;
    ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) answer.clear();
    if (n <= 0 || c == '\n' || answer.size() > 4096) break;
    answer.push_back(c);
  }
  ::close(in);
  if (out >= 0) ::close(out);
  answer = trimSpace(answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace nolvane::agent
