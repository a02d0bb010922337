#include "base/http_get.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/format.h"

namespace nolvane {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpGet::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string pending;  // body bytes received and not yet read
  size_t pendingPos = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // why a finished transfer failed
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  // Our sockets never reach a program we start, even one started while a
  // transfer is open.
  static curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->pending.append(data, size * n);
    return size * n;
  }
};

HttpGet::HttpGet(const Context& ctx, std::string label)
    : ctx_(ctx), label_(std::move(label)), t_(std::make_unique<Transfer>()) {}

HttpGet::~HttpGet() = default;

Result<std::unique_ptr<HttpGet>> HttpGet::open(const Context& ctx, const HttpRequest& request) {
  globalInit();
  std::string label = request.label.empty() ? request.method + " " + quote(request.url) : request.label;
  std::unique_ptr<HttpGet> g(new HttpGet(ctx, label));
  Transfer& t = *g->t_;
  t.multi = curl_multi_init();
  t.easy = curl_easy_init();
  if (!t.multi || !t.easy) return failf("{}: cannot set up the HTTP client", label);
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  for (const auto& h : request.headers) t.headers = curl_slist_append(t.headers, h.c_str());
  if (t.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Only web addresses, also after a redirect: never file:// or other
  // schemes, and an https request never continues over plain http.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Schemes are case-insensitive: "Https:" is https too.
  bool https = request.url.size() >= 6 && strncasecmp(request.url.c_str(), "https:", 6) == 0;
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "nolvane");
  // The system trust store, unless the usual variables point at another bundle.
  for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (const char* bundle = std::getenv(var); bundle && *bundle) {
      curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
      break;
    }
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::openSocket);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK)
    return failf("{}: cannot start the request", label);
  // The status is known once body bytes arrive or the transfer ends. A
  // transfer that fails once the status line came is still an answer: its
  // reader gets the bytes that arrived, then the failure.
  while (t.pending.empty() && !t.done) {
    if (auto st = g->pump(); !st) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (!t.done || code == 0) return fail(st.error());
    }
  }
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &g->status_);
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  g->contentLength_ = length;
  return g;
}

// One round of the transfer: lets curl work, then waits for the socket or
// the context.
Status HttpGet::pump() {
  Transfer& t = *t_;
  if (auto e = ctx_.err()) return fail(*e);
  int running = 0;
  if (CURLMcode mc = curl_multi_perform(t.multi, &running); mc != CURLM_OK)
    return failf("{}: {}", label_, curl_multi_strerror(mc));
  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left))
      if (msg->msg == CURLMSG_DONE) t.result = msg->data.result;
    t.done = true;
    if (t.result != CURLE_OK) {
      std::string detail = t.errbuf[0] ? t.errbuf : curl_easy_strerror(t.result);
      t.failure = Error(fmt::format("{}: {}", label_, detail));
      return fail(*t.failure);
    }
    return {};
  }
  if (!t.pending.empty()) return {};
  curl_waitfd cancel{ctx_.pollFd(), CURL_WAIT_POLLIN, 0};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.remaining(std::chrono::seconds(1)));
  int timeoutMs = static_cast<int>(std::clamp<long long>(left.count(), 1, 1000));
  if (CURLMcode mc = curl_multi_poll(t.multi, &cancel, 1, timeoutMs, nullptr); mc != CURLM_OK)
    return failf("{}: {}", label_, curl_multi_strerror(mc));
  if (auto e = ctx_.err()) return fail(*e);
  return {};
}

Result<size_t> HttpGet::read(std::span<char> buf) {
  Transfer& t = *t_;
  while (t.pendingPos == t.pending.size()) {
    t.pending.clear();
    t.pendingPos = 0;
    if (t.done) {
      if (t.failure) return fail(*t.failure);
      return 0;
    }
    if (auto st = pump(); !st) return fail(st.error());
  }
  size_t n = std::min(buf.size(), t.pending.size() - t.pendingPos);
  std::memcpy(buf.data(), t.pending.data() + t.pendingPos, n);
  t.pendingPos += n;
  return n;
}

Result<std::string> HttpGet::readPrefix(size_t limit) {
  std::string body;
  char buf[16384];
  while (body.size() < limit) {
    auto n = read(std::span(buf, std::min(sizeof buf, limit - body.size())));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

Result<std::string> HttpGet::readAll(size_t limit) {
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return body;
    if (body.size() + *n > limit) return failf("answer larger than {} bytes", limit);
    body.append(buf, *n);
  }
}

}  // namespace nolvane
