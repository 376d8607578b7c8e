#pragma once
// A left and a right coupling filter as the two lanes of an SSE2 register, and
// the frames they take widened to doubles, a frame a register: what the
// filters' own loops (analogue.cpp) and the mixer's one-pass tail (gf1_tail.cpp)
// both run, lane by lane the operations of CouplingFilter::step.
#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>

#include "machine/gf1/analogue.h"

namespace machine {

class CouplingLanes {
 public:
  CouplingLanes(const CouplingFilter& left, const CouplingFilter& right)
      : a_(_mm_set_pd(right.a_, left.a_)), x_(_mm_set_pd(right.x_, left.x_)), y_(_mm_set_pd(right.y_, left.y_)) {}
  // The state handed back to the filters.
  void store(CouplingFilter& left, CouplingFilter& right) const {
    left.x_ = _mm_cvtsd_f64(x_), right.x_ = _mm_cvtsd_f64(_mm_unpackhi_pd(x_, x_));
    left.y_ = _mm_cvtsd_f64(y_), right.y_ = _mm_cvtsd_f64(_mm_unpackhi_pd(y_, y_));
  }
  // One frame: y = a ((y + x) - x before).
  __m128d one(__m128d in) {
    y_ = _mm_mul_pd(a_, _mm_sub_pd(_mm_add_pd(y_, in), x_));
    x_ = in;
    return y_;
  }
  // Four frames in turn; out[k] is frame k's.
  void four(const __m128d (&in)[4], __m128d (&out)[4]) {
    for (int k = 0; k < 4; ++k) out[k] = one(in[k]);
  }

 private:
  __m128d a_, x_, y_;
};

// Four interleaved stereo frames of floats, a frame a register.
inline void WidenFour(const float* stereo, __m128d (&d)[4]) {
  const __m128 f01 = _mm_loadu_ps(stereo), f23 = _mm_loadu_ps(stereo + 4);
  d[0] = _mm_cvtps_pd(f01), d[1] = _mm_cvtps_pd(_mm_movehl_ps(f01, f01));
  d[2] = _mm_cvtps_pd(f23), d[3] = _mm_cvtps_pd(_mm_movehl_ps(f23, f23));
}

// Four interleaved stereo frames of 16-bit samples (eight words), a frame a register.
inline void WidenFour(__m128i words, __m128d (&d)[4]) {
  const __m128i w01 = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
  const __m128i w23 = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16);
  d[0] = _mm_cvtepi32_pd(w01), d[1] = _mm_cvtepi32_pd(_mm_unpackhi_epi64(w01, w01));
  d[2] = _mm_cvtepi32_pd(w23), d[3] = _mm_cvtepi32_pd(_mm_unpackhi_epi64(w23, w23));
}

}  // namespace machine
#endif
