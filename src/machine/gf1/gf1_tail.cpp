#include "machine/gf1/gf1_tail.h"

#include <algorithm>

#include "machine/gf1/gf1_kernels.h"

#include "machine/gf1/coupling_lanes.h"

namespace machine::gf1 {

// Frame by frame, each step as its own loop has it (analogue.cpp, gf1_kernels.cpp).
void OnePassTail::scalar(CoupledStream& line, LineOutStage& stage, const TailBlock& b, std::size_t from) {
  CouplingFilter &inL = line.left_, &inR = line.right_, &outL = stage.left_, &outR = stage.right_;
  const double ial = inL.a_, iar = inR.a_, oal = outL.a_, oar = outR.a_;
  double ixl = inL.x_, iyl = inL.y_, ixr = inR.x_, iyr = inR.y_;
  double oxl = outL.x_, oyl = outL.y_, oxr = outR.x_, oyr = outR.y_;
  const float g = b.gain;
  for (std::size_t i = from; i < b.frames; ++i) {
    // The input's coupling capacitor, as CoupledStream::pull.
    const double l = b.line[2 * i], r = b.line[2 * i + 1];
    iyl = ial * (iyl + l - ixl);
    iyr = iar * (iyr + r - ixr);
    ixl = l;
    ixr = r;
    // Into the sums, as AddInterleaved; stored as StoreFrames stores them.
    float sl = b.left[i], sr = b.right[i];
    if (b.lineHeard) {
      sl += static_cast<float>(iyl) * g;
      sr += static_cast<float>(iyr) * g;
    }
    if (b.mic) {
      sl += b.mic[2 * i] * g;
      sr += b.mic[2 * i + 1] * g;
    }
    const double dl = Clip16(sl), dr = Clip16(sr);
    // The line out's capacitor, as LineOutStage::process.
    oyl = oal * (oyl + dl - oxl);
    oyr = oar * (oyr + dr - oxr);
    oxl = dl;
    oxr = dr;
    b.out[2 * i] = b.connected ? LineOutSample(oyl) : std::int16_t{0};
    b.out[2 * i + 1] = b.connected ? LineOutSample(oyr) : std::int16_t{0};
  }
  inL.x_ = ixl, inL.y_ = iyl, inR.x_ = ixr, inR.y_ = iyr;
  outL.x_ = oxl, outL.y_ = oyl, outR.x_ = oxr, outR.y_ = oyr;
}

void OnePassTail::runPortable(CoupledStream& line, LineOutStage& stage, const TailBlock& b) {
  scalar(line, stage, b, 0);
}

void OnePassTail::run(CoupledStream& line, LineOutStage& stage, const TailBlock& b, CoupledStream* adc,
                      std::size_t adcFrames) {
  if (!line.lanes_ || !stage.lanes()) return runPortable(line, stage, b);
  std::size_t i = 0;
#if defined(__SSE2__)
  // The ADC's frames ahead, in the block's whole fours.
  if (!adc || !adc->raw_ || !adc->lanes_) adc = nullptr;
  const std::size_t adcAhead = adc ? std::min({adc->readAhead(adcFrames), adcFrames, b.frames}) / 4 * 4 : 0;
  const float* adcIn = adc ? adc->raw_.get() + 2 * adc->done_ : nullptr;
  double* adcOut = adc ? adc->out_.get() + 2 * adc->done_ : nullptr;
  CouplingLanes adcLanes = adc ? CouplingLanes(adc->left_, adc->right_) : CouplingLanes(line.left_, line.right_);
  // Four frames a turn, left and right as the two lanes of each filter, the
  // sums interleaved as the frames are: every lane gets the operations of the
  // separate steps' vector loops.
  CouplingLanes input(line.left_, line.right_), jackStage(stage.left_, stage.right_);
  const __m128 g = _mm_set1_ps(b.gain), hi = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32768.0f);
  const __m128d jackHi = _mm_set1_pd(32767.0), jackLo = _mm_set1_pd(-32768.0);
  const __m128i keep = _mm_set1_epi32(b.connected ? -1 : 0);
  const auto jack = [&](__m128d v) { return _mm_cvtpd_epi32(_mm_max_pd(jackLo, _mm_min_pd(jackHi, v))); };
  for (; i + 4 <= b.frames; i += 4) {
    // The input's capacitor (CoupledStream::pull).
    __m128d in[4], y[4];
    WidenFour(b.line + 2 * i, in);
    input.four(in, y);
    if (i < adcAhead) {  // CoupledStream::filterAhead
      __m128d ain[4], ay[4];
      WidenFour(adcIn + 2 * i, ain);
      adcLanes.four(ain, ay);
      for (int k = 0; k < 4; ++k) _mm_storeu_pd(adcOut + 2 * (i + k), ay[k]);
    }
    // Into the sums (AddInterleaved), frame by frame: left, right.
    const __m128 sl = _mm_loadu_ps(b.left + i), sr = _mm_loadu_ps(b.right + i);
    __m128 s01 = _mm_unpacklo_ps(sl, sr), s23 = _mm_unpackhi_ps(sl, sr);
    if (b.lineHeard) {
      const __m128 d01 = _mm_movelh_ps(_mm_cvtpd_ps(y[0]), _mm_cvtpd_ps(y[1]));
      const __m128 d23 = _mm_movelh_ps(_mm_cvtpd_ps(y[2]), _mm_cvtpd_ps(y[3]));
      s01 = _mm_add_ps(s01, _mm_mul_ps(d01, g));
      s23 = _mm_add_ps(s23, _mm_mul_ps(d23, g));
    }
    if (b.mic) {
      s01 = _mm_add_ps(s01, _mm_mul_ps(_mm_loadu_ps(b.mic + 2 * i), g));
      s23 = _mm_add_ps(s23, _mm_mul_ps(_mm_loadu_ps(b.mic + 2 * i + 4), g));
    }
    // The DAC's frames (StoreFrames): a NaN converts to INT_MIN, which the pack saturates.
    const __m128i words = _mm_packs_epi32(_mm_cvtps_epi32(_mm_max_ps(lo, _mm_min_ps(hi, s01))),
                                          _mm_cvtps_epi32(_mm_max_ps(lo, _mm_min_ps(hi, s23))));
    // The line out's capacitor (LineOutStage::process).
    __m128d dac[4], o[4];
    WidenFour(words, dac);
    jackStage.four(dac, o);
    const __m128i o01 = _mm_unpacklo_epi64(jack(o[0]), jack(o[1])), o23 = _mm_unpacklo_epi64(jack(o[2]), jack(o[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b.out + 2 * i), _mm_and_si128(keep, _mm_packs_epi32(o01, o23)));
  }
  input.store(line.left_, line.right_);
  jackStage.store(stage.left_, stage.right_);
  if (adc) {  // the rest are filtered as they are used
    adcLanes.store(adc->left_, adc->right_);
    adc->done_ += adcAhead;
  }
#endif
  scalar(line, stage, b, i);
}

}  // namespace machine::gf1
