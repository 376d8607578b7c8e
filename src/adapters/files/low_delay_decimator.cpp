#include "adapters/files/low_delay_decimator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

namespace adapters {

namespace {

using Complex = std::complex<double>;

// In place, radix 2; n a power of two. inverse: without the 1/n.
void Fft(std::vector<Complex>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    const Complex step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      Complex w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const Complex u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

constexpr double kPassEdge = 0.88, kStopEdge = 1.02, kStopDb = 70.0;  // as the file path's Decimator

std::vector<double> LinearPhase(int factor) { return KaiserLowPass(0.5 / factor); }

}  // namespace

// Kaiser-windowed sinc, linear phase, unit gain at 0 Hz.
std::vector<double> KaiserLowPass(double nyquist) {
  const double width = 2 * std::numbers::pi * (kStopEdge - kPassEdge) * nyquist;
  const double beta = 0.1102 * (kStopDb - 8.7);
  const auto length = static_cast<std::size_t>(std::ceil((kStopDb - 8.0) / (2.285 * width))) | 1;
  const double cutoff = (kPassEdge + kStopEdge) / 2 * nyquist;
  const double half = static_cast<double>(length - 1) / 2;
  const double i0Beta = std::cyl_bessel_i(0.0, beta);
  std::vector<double> h(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) - half;
    const double x = 2 * std::numbers::pi * cutoff * t;
    const double r = t / half;
    h[i] =
        (t == 0 ? 1.0 : std::sin(x) / x) * std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0Beta;
  }
  return h;
}

std::vector<double> MinimumPhase(const std::vector<double>& h, std::size_t pad) {
  std::size_t n = 1;
  while (n < pad * h.size()) n <<= 1;
  std::vector<Complex> a(n);
  std::copy(h.begin(), h.end(), a.begin());
  Fft(a, false);
  for (auto& x : a) x = std::log(std::max(std::abs(x), 1e-9));  // 180 dB down at most
  Fft(a, true);
  for (auto& x : a) x /= static_cast<double>(n);
  for (std::size_t i = 1; i < n / 2; ++i) {
    a[i] *= 2.0;
    a[n - i] = 0;
  }
  Fft(a, false);
  for (auto& x : a) x = std::exp(x);
  Fft(a, true);
  std::vector<double> m(h.size());
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = a[i].real() / static_cast<double>(n);
  return m;
}

LowDelayDecimator::LowDelayDecimator(int factor) : factor_(factor) {
  if (factor < 2 || factor > 16) throw std::invalid_argument("low-delay decimator: unsupported factor");
  const std::vector<double> m = MinimumPhase(LinearPhase(factor));
  double sum = 0;
  for (double x : m) sum += x;
  h_.resize(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) h_[i] = static_cast<float>(m[i] / sum);
  lead_ = static_cast<std::size_t>(
      std::max_element(h_.begin(), h_.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
      h_.begin());
  // What process() holds at most (a window, what it lets go of at a time, a
  // call's input), taken now: a cycle never allocates.
  buf_.reserve(2 * (h_.size() + 8192));
  reset();
}

void LowDelayDecimator::reset() {
  // The window of output 0 reaches back before the input's start: silence.
  const auto back = static_cast<long long>(h_.size()) - 1 - static_cast<long long>(lead_);
  base_ = -back;
  buf_.assign(2 * static_cast<std::size_t>(back), 0.0f);
  next_ = 0;
}

void LowDelayDecimator::process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) {
  const auto k = static_cast<long long>(factor_);
  const auto lead = static_cast<long long>(lead_);
  const auto taps = static_cast<long long>(h_.size());
  const long long have = base_ + static_cast<long long>(buf_.size() / 2);  // first frame not held
  // Output j is made of input frames j*k + lead - taps + 1 up to j*k + lead.
  const long long wanted = outFrames == 0 ? have : (next_ + static_cast<long long>(outFrames) - 1) * k + lead + 1;
  const auto take = static_cast<std::size_t>(std::clamp<long long>(wanted - have, 0, static_cast<long long>(inFrames)));
  buf_.insert(buf_.end(), in, in + 2 * take);
  inFrames = take;
  const long long end = base_ + static_cast<long long>(buf_.size() / 2);
  std::size_t made = 0;
  while (made < outFrames && next_ * k + lead < end) {
    const long long newest = next_ * k + lead - base_;  // index in buf_ of the window's newest frame
    double l = 0, r = 0;
    for (long long t = 0; t < taps; ++t) {
      const float* f = &buf_[static_cast<std::size_t>(2 * (newest - t))];
      l += h_[static_cast<std::size_t>(t)] * f[0];
      r += h_[static_cast<std::size_t>(t)] * f[1];
    }
    out[2 * made] = static_cast<float>(l);
    out[2 * made + 1] = static_cast<float>(r);
    ++made;
    ++next_;
  }
  outFrames = made;
  // Let go of what no later output reads, now and then.
  const long long keepFrom = next_ * k + lead - taps + 1;
  if (keepFrom - base_ > 4096) {
    buf_.erase(buf_.begin(), buf_.begin() + 2 * (keepFrom - base_));
    base_ = keepFrom;
  }
}

double LowDelayDecimator::gainAt(double hz, double rate) const {
  Complex sum = 0;
  for (std::size_t t = 0; t < h_.size(); ++t)
    sum += static_cast<double>(h_[t]) * std::polar(1.0, -2 * std::numbers::pi * hz / rate * static_cast<double>(t));
  return std::abs(sum);
}

}  // namespace adapters
