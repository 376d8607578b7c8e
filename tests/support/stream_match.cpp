#include "support/stream_match.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include "machine/gf1/analogue.h"

namespace testsupport {

namespace {

std::uint64_t Key(const std::uint8_t* p) {
  std::uint64_t k;
  std::memcpy(&k, p, sizeof k);
  return k;
}

// splitmix64: every (frame, channel) gets its own well-mixed value.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class PatternStreamImpl final : public machine::SignalStream {
 public:
  PatternStreamImpl(std::uint32_t seed, bool stereo, std::uint64_t frames, double hz)
      : seed_(seed), stereo_(stereo), frames_(frames), coupling_(hz) {}
  void setRate(double hz) override { coupling_.setRate(hz); }
  void pull(float* out, std::size_t frames) override {
    for (std::size_t f = 0; f < frames; ++f, ++next_) {
      const bool on = next_ < frames_;
      const float l = on ? Level(0) : 0.0f;
      const float r = on ? (stereo_ ? Level(1) : l) : 0.0f;
      out[2 * f] = Uncouple(0, l);
      out[2 * f + 1] = Uncouple(1, r);
    }
  }
  bool ended() const override { return next_ >= frames_; }

 private:
  // The converter rounds 128 x to a signed byte and the card inverts its top bit.
  float Level(int channel) const {
    const auto stored = PatternByte(seed_, next_, channel);
    const auto sample = static_cast<std::int8_t>(stored ^ 0x80);
    return static_cast<float>(sample) / 128.0f;
  }

  // The input's coupling capacitor takes the steady part off what the card
  // sees: the level that comes out of it as y (an integrator, the filter undone).
  float Uncouple(int channel, float y) {
    const double a = coupling_.coefficient();
    const double x = lastX_[channel] + y / a - lastY_[channel];
    lastX_[channel] = x;
    lastY_[channel] = y;
    return static_cast<float>(x);
  }

  std::uint32_t seed_;
  bool stereo_;
  std::uint64_t frames_;
  std::uint64_t next_ = 0;
  machine::CouplingFilter coupling_;
  double lastX_[2] = {0, 0}, lastY_[2] = {0, 0};
};

class PatternInput final : public machine::InputJack {
 public:
  PatternInput(std::uint32_t seed, bool stereo, std::uint64_t frames) : seed_(seed), stereo_(stereo), frames_(frames) {}
  std::unique_ptr<machine::SignalStream> openStream(double hz) override {
    return std::make_unique<PatternStreamImpl>(seed_, stereo_, frames_, hz);
  }
  bool isFile() const override { return true; }  // it ends, so an unattended run ends too

 private:
  std::uint32_t seed_;
  bool stereo_;
  std::uint64_t frames_;
};

}  // namespace

std::vector<Stretch> FindStretches(const Bytes& got, const Bytes& ref, std::size_t window) {
  window = std::max<std::size_t>(window, 8);
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> index;
  if (ref.size() >= window) {
    index.reserve(ref.size());
    for (std::size_t a = 0; a + window <= ref.size(); ++a) index[Key(&ref[a])].push_back(a);
  }
  std::vector<Stretch> out;
  std::size_t p = 0;
  while (p < got.size()) {
    std::size_t bestFrom = kNowhere, bestLen = 0;
    if (p + window <= got.size()) {
      const auto it = index.find(Key(&got[p]));
      if (it != index.end()) {
        for (const std::size_t a : it->second) {
          if (std::memcmp(&got[p], &ref[a], window) != 0) continue;
          std::size_t len = window;
          while (p + len < got.size() && a + len < ref.size() && got[p + len] == ref[a + len]) ++len;
          if (len > bestLen) bestLen = len, bestFrom = a;
        }
      }
    }
    if (bestFrom != kNowhere) {
      out.push_back({p, bestFrom, bestLen});
      p += bestLen;
    } else if (!out.empty() && out.back().from == kNowhere) {
      ++out.back().length;
      ++p;
    } else {
      out.push_back({p, kNowhere, 1});
      ++p;
    }
  }
  return out;
}

std::string Describe(const std::vector<Stretch>& stretches) {
  std::ostringstream s;
  s << stretches.size() << " stretch(es):";
  std::size_t shown = 0;
  for (const Stretch& st : stretches) {
    if (++shown > 12) {
      s << " ...";
      break;
    }
    s << " [at " << st.at << ", " << st.length << " bytes, ";
    if (st.from == kNowhere)
      s << "found nowhere]";
    else
      s << "from " << st.from << "]";
  }
  return s.str();
}

std::uint8_t PatternByte(std::uint32_t seed, std::uint64_t frame, int channel) {
  return static_cast<std::uint8_t>(Mix((static_cast<std::uint64_t>(seed) << 40) ^ (frame << 1) ^ channel) >> 24);
}

std::unique_ptr<machine::InputJack> MakePatternInput(std::uint32_t seed, bool stereo, std::uint64_t frames) {
  return std::make_unique<PatternInput>(seed, stereo, frames);
}

Bytes PatternStream(std::uint32_t seed, bool stereo, std::uint64_t frames) {
  Bytes out;
  out.reserve(frames * (stereo ? 2 : 1));
  for (std::uint64_t k = 0; k < frames; ++k) {
    out.push_back(PatternByte(seed, k, 0));
    if (stereo) out.push_back(PatternByte(seed, k, 1));
  }
  return out;
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
