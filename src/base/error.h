#pragma once
// Errors are values: a message, a kind callers can test for anywhere along
// a chain of wrapped causes, and an optional code (errno or HTTP status).
// The one error type of every layer, the WireGuard engine included.
#include <expected>
#include <memory>
#include <string>
#include <fmt/format.h>

namespace nolvane {

// Closed: this side closed the connection, socket or device (readers stop
// on it); AlreadyOpen: a transport was opened twice.
enum class ErrorKind { Other, Cancelled, Deadline, HttpStatus, NotFound, Closed, AlreadyOpen };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // "context: cause", keeping the cause reachable for is()/find().
  static Error wrap(std::string context, const Error& cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True if this error or any wrapped cause has the kind.
  bool is(ErrorKind kind) const;
  // The innermost-first search for an error of the kind, or nullptr.
  const Error* find(ErrorKind kind) const;
  // True if this error or any wrapped cause carries errno err (an HTTP
  // status is not an errno).
  bool hasErrno(int err) const;

 private:
  std::string message_;
  ErrorKind kind_;
  int code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), kind, code));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> wrapErr(std::string context, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(std::move(context), cause));
}

// strerror's text with a lower-case first letter ("no such file or directory").
std::string errnoText(int err);

// An error from errno, "context: strerror"; ENOENT is marked NotFound.
Error sysError(const std::string& context, int err);

// "use of closed network connection", ErrorKind::Closed: what reads and
// writes return once this side closed.
Error closedError();

}  // namespace nolvane
