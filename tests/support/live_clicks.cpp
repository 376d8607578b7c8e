#include "support/live_clicks.h"

#include <algorithm>
#include <cmath>

namespace testsupport {

std::vector<float> ClickTrain(int rate, double first, double every, int count) {
  std::vector<float> s(static_cast<std::size_t>((first + count * every) * rate), 0.0f);
  for (int k = 0; k < count; ++k) s[static_cast<std::size_t>((first + k * every) * rate)] = 0.9f;
  return s;
}

std::size_t FindClick(const std::vector<float>& s, int rate, std::size_t from, std::size_t to, float level) {
  to = std::min(to, s.size());
  const auto span = static_cast<std::size_t>(std::max(1, rate / 1000));
  const double wanted = static_cast<double>(level) * level;
  double sum = 0;  // over [i, i + span)
  for (std::size_t k = from; k < std::min(to, from + span); ++k) sum += static_cast<double>(s[k]) * s[k];
  for (std::size_t i = from; i < to; ++i) {
    if (sum >= wanted) {
      // The window's first loud sample is where the click starts.
      for (std::size_t k = i; k < std::min(to, i + span); ++k)
        if (static_cast<double>(s[k]) * s[k] >= 0.01 * wanted) return k;
    }
    sum -= static_cast<double>(s[i]) * s[i];
    if (i + span < to) sum += static_cast<double>(s[i + span]) * s[i + span];
  }
  return s.size();
}

std::vector<DryAndEcho> FindEchoes(const std::vector<float>& s, int rate, double delayFrames) {
  std::vector<DryAndEcho> found;
  const auto window = static_cast<std::size_t>(0.02 * rate);
  for (std::size_t i = 0; i < s.size(); ++i) {
    i = FindClick(s, rate, i, s.size());
    if (i >= s.size()) break;
    // The click's peak within a millisecond of where it crossed.
    std::size_t dry = i;
    for (std::size_t k = i; k < std::min(s.size(), i + rate / 1000); ++k)
      if (std::fabs(s[k]) > std::fabs(s[dry])) dry = k;
    DryAndEcho e;
    e.dry = dry;
    const double expected = static_cast<double>(dry) + delayFrames;
    const auto from = static_cast<std::size_t>(std::max(0.0, expected - static_cast<double>(window)));
    for (std::size_t k = from; k < std::min(s.size(), from + 2 * window); ++k)
      if (std::fabs(s[k]) > std::fabs(e.echoLevel)) {
        e.echo = k;
        e.echoLevel = s[k];
      }
    e.offset = static_cast<double>(e.echo) - expected;
    found.push_back(e);
    i = dry + static_cast<std::size_t>(rate / 10);  // past the dry click
  }
  return found;
}

}  // namespace testsupport
