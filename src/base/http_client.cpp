#include "base/http_client.h"

// Only libcurl's types and constants: its functions come from the table.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/dlopen_note.h"
#include "base/format.h"
#include "base/shared_library.h"

namespace nolvane {

namespace {

NOLVANE_DLOPEN_NOTE(kCurlNote, "libcurl.so.4", "http", "HTTPS requests");
// The test-only variable points the loader at a missing name to exercise the
// message for a missing library.
constexpr LibraryName kCurl = {"libcurl.so.4", "libcurl4", "NOLVANE_TEST_LIBCURL"};

// The libcurl functions this client uses, resolved once.
struct Curl {
#define NOLVANE_CURL_FUNCTIONS(X)                                                                       \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo) \
  X(curl_easy_strerror) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)             \
  X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_info_read)        \
  X(curl_multi_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup)  \
  X(curl_url_set) X(curl_url_get) X(curl_url_strerror) X(curl_free)
#define NOLVANE_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  NOLVANE_CURL_FUNCTIONS(NOLVANE_CURL_MEMBER)
#undef NOLVANE_CURL_MEMBER
};

Result<Curl> openCurl() {
  Curl c;
#define NOLVANE_CURL_SYMBOL(fn) {#fn, reinterpret_cast<void**>(&c.fn)},
  if (auto st = loadLibrary(kCurl, {NOLVANE_CURL_FUNCTIONS(NOLVANE_CURL_SYMBOL)}); !st) return fail(st.error());
#undef NOLVANE_CURL_SYMBOL
  if (CURLcode rc = c.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return fail(Error(fmt::format("cannot set up {}: {}", kCurl.soname, c.curl_easy_strerror(rc))));
  return c;  // the library stays loaded for the rest of the process
}

// The table, loaded on first use; a failure is remembered and repeated.
const Result<Curl>& curlLibrary() {
  static const Result<Curl> lib = openCurl();
  return lib;
}

const Curl& curl() { return *curlLibrary(); }

}  // namespace

struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string pending;  // body bytes received and not yet read
  size_t pendingPos = 0;
  bool done = false;
  bool https = false;
  std::chrono::milliseconds connectTimeout{}, stallTimeout{};
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // why a finished transfer failed
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (multi && easy) curl().curl_multi_remove_handle(multi, easy);
    if (easy) curl().curl_easy_cleanup(easy);
    if (multi) curl().curl_multi_cleanup(multi);
    if (headers) curl().curl_slist_free_all(headers);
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

HttpResponse::HttpResponse(const Context& ctx, std::string label)
    : ctx_(ctx), label_(std::move(label)), t_(std::make_unique<Transfer>()) {}

HttpResponse::~HttpResponse() = default;

Result<std::unique_ptr<HttpResponse>> HttpResponse::open(const Context& ctx, const HttpRequest& request) {
  std::string label = request.label.empty() ? request.method + " " + quote(request.url) : request.label;
  if (!curlLibrary()) return failf("{}: {}", label, curlLibrary().error().message());
  const Curl& c = curl();
  std::unique_ptr<HttpResponse> g(new HttpResponse(ctx, label));
  Transfer& t = *g->t_;
  t.multi = c.curl_multi_init();
  t.easy = c.curl_easy_init();
  if (!t.multi || !t.easy) return failf("{}: cannot set up the HTTP client", label);
  CURL* e = t.easy;
  c.curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  if (request.method == "POST") {
    c.curl_easy_setopt(e, CURLOPT_POST, 1L);
    c.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    c.curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else {
    c.curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  for (const auto& h : request.headers) t.headers = c.curl_slist_append(t.headers, h.c_str());
  if (t.headers) c.curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  c.curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  c.curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Only web addresses, also after a redirect: never file:// or other
  // schemes, and an https request never continues over plain http.
  c.curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Schemes are case-insensitive: "Https:" is https too.
  bool https = request.url.size() >= 6 && strncasecmp(request.url.c_str(), "https:", 6) == 0;
  c.curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  c.curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.curl_easy_setopt(e, CURLOPT_USERAGENT, "nolvane");
  // A silent or stalled server ends the request rather than hanging it.
  c.curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  // (whole seconds: libcurl's unit)
  auto stall = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(request.stallTimeout).count());
  c.curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  c.curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall));
  t.https = https;
  t.connectTimeout = request.connectTimeout;
  t.stallTimeout = std::chrono::seconds(stall);
  // The system trust store, unless the usual variables point at another bundle.
  for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (const char* bundle = std::getenv(var); bundle && *bundle) {
      c.curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
      break;
    }
  }
  c.curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  c.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onData);
  c.curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  c.curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::openSocket);
  if (c.curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return failf("{}: cannot start the request", label);
  // The status is known once body bytes arrive or the transfer ends. A
  // transfer that fails once the status line came is still an answer: its
  // reader gets the bytes that arrived, then the failure.
  while (t.pending.empty() && !t.done) {
    if (auto st = g->pump(); !st) {
      long code = 0;
      c.curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (!t.done || code == 0) return fail(st.error());
    }
  }
  c.curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &g->status_);
  curl_off_t length = -1;
  c.curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  g->contentLength_ = length;
  return g;
}

// One round of the transfer: lets curl work, then waits for the socket or
// the context.
Status HttpResponse::pump() {
  const Curl& c = curl();
  Transfer& t = *t_;
  if (auto e = ctx_.err()) return fail(*e);
  int running = 0;
  if (CURLMcode mc = c.curl_multi_perform(t.multi, &running); mc != CURLM_OK)
    return failf("{}: {}", label_, c.curl_multi_strerror(mc));
  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = c.curl_multi_info_read(t.multi, &left))
      if (msg->msg == CURLMSG_DONE) t.result = msg->data.result;
    t.done = true;
    if (t.result == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t connected = 0;
      c.curl_easy_getinfo(t.easy, t.https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
      t.failure = connected == 0 ? Error(fmt::format("{}: no connection within {} (connect time-out)", label_,
                                                     compactDuration(t.connectTimeout)))
                                 : Error(fmt::format("{}: nothing received for {} (stall time-out)", label_,
                                                     compactDuration(t.stallTimeout)));
      return fail(*t.failure);
    }
    if (t.result != CURLE_OK) {
      std::string detail = t.errbuf[0] ? t.errbuf : c.curl_easy_strerror(t.result);
      t.failure = Error(fmt::format("{}: {}", label_, detail));
      return fail(*t.failure);
    }
    return {};
  }
  if (!t.pending.empty()) return {};
  curl_waitfd cancel{ctx_.pollFd(), CURL_WAIT_POLLIN, 0};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.remaining(std::chrono::seconds(1)));
  int timeoutMs = static_cast<int>(std::clamp<long long>(left.count(), 1, 1000));
  if (CURLMcode mc = c.curl_multi_poll(t.multi, &cancel, 1, timeoutMs, nullptr); mc != CURLM_OK)
    return failf("{}: {}", label_, c.curl_multi_strerror(mc));
  if (auto e = ctx_.err()) return fail(*e);
  return {};
}

Result<size_t> HttpResponse::read(std::span<char> buf) {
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

Result<std::string> HttpResponse::readPrefix(size_t limit) {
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

Result<std::string> HttpResponse::readAll(size_t limit) {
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

Result<UrlParts> parseUrl(const std::string& url) {
  if (!curlLibrary()) return fail(curlLibrary().error());
  const Curl& c = curl();
  std::unique_ptr<CURLU, decltype(c.curl_url_cleanup)> parsed(c.curl_url(), c.curl_url_cleanup);
  if (!parsed) return failf("out of memory");
  if (CURLUcode uc = c.curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return failf("{}", c.curl_url_strerror(uc));
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    c.curl_url_get(parsed.get(), which, &text, 0);
    std::string out = text ? text : "";
    c.curl_free(text);
    return out;
  };
  UrlParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST)};
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return parts;
}

}  // namespace nolvane
