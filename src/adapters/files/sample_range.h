#pragma once
// Input samples as the converters and the coupling filters can take them.
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace adapters {

// The ADC clips at full scale (±1) anyway; what the converters and the coupling
// filters cannot take is clamped before they keep state from it, where one
// NaN would stay for good and a 1e30 for seconds: NaN is silence, infinities
// and anything past full scale are full scale, and a denormal is 0 (filters
// fed denormals crawl).
inline float TameSample(float x) {
  const float a = std::fabs(x);
  if (!(a >= FLT_MIN)) return 0.0f;  // NaN too
  return a > 1.0f ? std::copysign(1.0f, x) : x;
}

inline void TameSamples(float* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) s[i] = TameSample(s[i]);
}

}  // namespace adapters
