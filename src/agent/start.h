#pragma once
#include "base/error.h"

namespace nolvane::agent {

// A tunnel failure that no other transport can fix: the TUN device itself
// was refused.
bool isTunPermDenied(const Error* err);

}  // namespace nolvane::agent
