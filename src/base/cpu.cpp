/*
 * Reports AVX2 support, queried once through the compiler's CPU builtins on x86-64 GCC or Clang.
 */
#include "base/cpu.h"

namespace nolvane {

bool cpuHasAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
#else
  return false;
#endif
}

}  // namespace nolvane
