#pragma once
// What the CPU offers, for code with a faster path on some CPUs.

namespace nolvane {

// True when the CPU runs AVX2 (always false off x86-64); asked once.
bool cpuHasAvx2();

}  // namespace nolvane
