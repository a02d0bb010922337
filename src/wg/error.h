#pragma once
// The engine's error value: a message, and a kind for the few conditions
// callers must recognise (a closed transport or TUN device ends a reader).
#include <expected>
#include <string>

namespace nolvane::wg {

enum class ErrorKind { Other, Closed, AlreadyOpen };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  int code = 0;  // errno where one applies

  bool closed() const { return kind == ErrorKind::Closed; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other, int code = 0) {
  return std::unexpected<Error>(Error{std::move(message), kind, code});
}

// "context: strerror" with a lower-case first letter, keeping errno as code.
Error sysError(const std::string& context, int err);

// The error a bind's receive function or a TUN read returns once closed;
// readers stop on it.
Error closedError();
// What Bind::open returns when the bind is open already.
Error alreadyOpenError();

}  // namespace nolvane::wg
