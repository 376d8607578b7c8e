#pragma once
// What every fuzz target shares: quiet program output and a loud failure.
#include <cstdio>
#include <cstdlib>

// The program prints on stdout; libFuzzer reports on stderr, which stays.
inline void FuzzSilenceStdout() {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// A property broken: say which, then crash so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
