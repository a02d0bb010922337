#pragma once
// The HTTP client, over libcurl: an answer whose body is read as a stream;
// system trust store (or CURL_CA_BUNDLE / SSL_CERT_FILE), proxies from the
// standard environment variables, redirects followed but only to http/https,
// and never from https down to http. Every wait ends when the context does,
// and a hub that stops answering ends the request after a time-out.
//
// libcurl (and with it TLS) is loaded on the first request, not at start:
// commands that make none never map it. When it cannot be loaded the
// request fails with a message naming the package to install.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolvane {

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST only
  // How errors name the request, e.g. "Post \"https://hub/api\"";
  // empty: the method and the quoted URL.
  std::string label;
  // Until the connection (TLS included) is up.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(15);
  // Longest time without a single byte received once connected.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(30);
};

class HttpResponse {
 public:
  // Sends the request and returns once the answer's status is known.
  // A transport failure (or the context's end) is the error.
  static Result<std::unique_ptr<HttpResponse>> open(const Context& ctx, const HttpRequest& request);
  static Result<std::unique_ptr<HttpResponse>> open(const Context& ctx, const std::string& url) {
    return open(ctx, HttpRequest{.url = url});
  }
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  long status() const { return status_; }
  // The announced length, or -1 when the answer gave none.
  int64_t contentLength() const { return contentLength_; }

  // Up to buf.size() bytes of the body; 0 at its end.
  Result<size_t> read(std::span<char> buf);
  // The rest of the body; an error once it would exceed limit bytes.
  Result<std::string> readAll(size_t limit);
  // At most limit bytes of the body; the rest is left unread.
  Result<std::string> readPrefix(size_t limit);

  struct Transfer;

 private:
  HttpResponse(const Context& ctx, std::string label);
  Status pump();

  Context ctx_;
  std::string label_;
  std::unique_ptr<Transfer> t_;
  long status_ = 0;
  int64_t contentLength_ = -1;
};

// The parts of a URL as the HTTP client reads it; the scheme in lower case.
struct UrlParts {
  std::string scheme;
  std::string host;
};
Result<UrlParts> parseUrl(const std::string& url);

}  // namespace nolvane
