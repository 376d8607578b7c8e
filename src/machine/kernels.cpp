#include "machine/kernels.h"

namespace machine {

namespace {

bool CpuHasAvx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool CpuHasAvx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return CpuHasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
  return false;
#endif
}

}  // namespace

bool RunsAvx2(Kernels choice) {
  static const bool avx2 = CpuHasAvx2();
  return choice == Kernels::Best && avx2;
}

bool RunsAvx512(Kernels choice) {
  static const bool avx512 = CpuHasAvx512();
  return choice == Kernels::Best && avx512;
}

}  // namespace machine
