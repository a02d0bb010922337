#pragma once
// A GET request whose body is read as a stream, over libcurl: system trust
// store, proxies from the standard environment variables, redirects
// followed. Every wait ends when the context does.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

class HttpGet {
 public:
  // Sends the request and returns once the answer's status is known.
  // A transport failure (or the context's end) is the error.
  static Result<std::unique_ptr<HttpGet>> open(const Context& ctx, const std::string& url);
  ~HttpGet();
  HttpGet(const HttpGet&) = delete;
  HttpGet& operator=(const HttpGet&) = delete;

  long status() const { return status_; }
  // The announced length, or -1 when the answer gave none.
  int64_t contentLength() const { return contentLength_; }

  // Up to buf.size() bytes of the body; 0 at its end.
  Result<size_t> read(std::span<char> buf);
  // The rest of the body; an error once it would exceed limit bytes.
  Result<std::string> readAll(size_t limit);

  struct Transfer;

 private:
  HttpGet(const Context& ctx, std::string url);
  Status pump();

  Context ctx_;
  std::string url_;
  std::unique_ptr<Transfer> t_;
  long status_ = 0;
  int64_t contentLength_ = -1;
};

}  // namespace nolvane::agent
