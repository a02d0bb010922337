#pragma once
// The hub's enrolment call and the re-bind question asked on the terminal.
#include <optional>
#include <string>

#include "agent/state.h"
#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

// A hub answer with a status other than 200: the status and the first 4096
// bytes of the body, trimmed. Carried inside an Error of kind HttpStatus
// whose text is "HTTP <status>: <body>".
struct HttpError {
  int status = 0;
  std::string body;
};
Error makeHttpError(int status, const std::string& body);
// The HttpError in err or its causes, if any.
std::optional<HttpError> findHttpError(const Error& err);

// The compact request body, keys in the order the hub expects.
std::string bootstrapRequestBody(const std::string& hostname, const std::string& pubKey, bool forceRebind);

// POST <server>/api/v1/bootstrap. Ends when ctx does; callers bound it.
Result<BootstrapResponse> bootstrap(const Context& ctx, const std::string& server, const std::string& token,
                                const std::string& pubKey, bool forceRebind);

// Asks on the controlling terminal whether to move the device to this
// machine; false without a terminal or for any answer not starting with y.
// A Ctrl-C (ctx cancelled) while waiting for the answer counts as no.
bool confirmRebind(const Context& ctx = Context::background());

}  // namespace nolvane::agent
