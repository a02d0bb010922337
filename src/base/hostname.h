#pragma once
#include <string>

namespace nolvane {

// This machine's host name; empty when it cannot be read.
std::string hostName();

}  // namespace nolvane
