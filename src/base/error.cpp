/*
 * Builds wrapped errors and searches them, walking from this error down through each shared cause.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace nolvane {

Error Error::wrap(std::string context, const Error& cause) {
  // The wrapper has kind Other and code 0; is() finds the cause's kind through the chain.
  Error e(context + ": " + cause.message_, ErrorKind::Other, 0);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return e;
  return nullptr;
}

bool Error::is(ErrorKind kind) const { return find(kind) != nullptr; }

bool Error::hasErrno(int err) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (err != 0 && e->code_ == err && e->kind_ != ErrorKind::HttpStatus) return true;
  return false;
}

std::string errnoText(int err) {
  // Lower-case first letter, so the text reads well after a context prefix.
  std::string text = std::strerror(err);
  // A text whose second letter is also upper case, like an acronym, keeps its capital.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error sysError(const std::string& context, int err) {
  std::string msg = context.empty() ? errnoText(err) : context + ": " + errnoText(err);
  return Error(std::move(msg), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, err);
}

Error closedError() { return Error("use of closed network connection", ErrorKind::Closed); }

}  // namespace nolvane
