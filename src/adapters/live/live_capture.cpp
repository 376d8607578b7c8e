// The capture: a device input's callback feeding a ring per consumer, and each
// consumer's stream at its own rate.
#include <array>
#include <cmath>
#include <vector>

#include "adapters/files/decimator.h"
#include "adapters/files/low_delay_decimator.h"
#include "adapters/files/low_delay_resampler.h"
#include "adapters/files/sample_range.h"
#include "adapters/live/live_device_state.h"
#include "adapters/live/live_ring.h"

namespace adapters {

using machine::InputJack;
using machine::SignalStream;

struct LiveCapture::Impl final : LiveDevice::State {
  static constexpr int kMaxRings = 8;
  std::array<std::unique_ptr<SpscRing<Frame>>, kMaxRings> rings;
  std::array<std::atomic<bool>, kMaxRings> active{};
  std::atomic<int> ringCount{0};
  std::array<std::int64_t, kMaxRings> holds{};  // CPU thread: device frames each open stream keeps back (0: none open)
  std::atomic<std::int64_t> captured{0}, overrunEvents{0}, overrunFrames{0};
  std::int64_t starveEvents = 0, starveFrames = 0;  // CPU thread
  XrunLog overruns, starves;

  explicit Impl(const std::string& variable)
      : overruns(variable, "overrun", "frames of input dropped (the program fell behind)"),
        starves(variable, "input shortfall", "frames of silence taken") {}

  int addRing() {
    const int n = ringCount.load(std::memory_order_relaxed);
    if (n >= kMaxRings) throw std::runtime_error("too many streams on one audio input");
    rings[n] = std::make_unique<SpscRing<Frame>>(RingFrames(rate));
    active[n].store(true, std::memory_order_relaxed);
    ringCount.store(n + 1, std::memory_order_release);
    return n;
  }

  static void Finished(void* user) { static_cast<Impl*>(user)->finished.store(true); }

  static int Callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* s = static_cast<Impl*>(user);
    const auto* in = static_cast<const float*>(input);
    const int rings = s->ringCount.load(std::memory_order_acquire);
    const int ch = s->channels;
    std::array<Frame, kChunk> block;
    std::array<std::int64_t, kMaxRings> lost{};  // per ring, over the whole callback
    for (unsigned long done = 0; done < frames;) {
      const std::size_t n = std::min<std::size_t>(kChunk, frames - done);
      for (std::size_t i = 0; i < n; ++i) {
        if (!in) {
          block[i] = Frame{};
          continue;
        }
        const float* f = in + (done + i) * ch;
        block[i] = Frame{TameSample(f[0]), TameSample(ch > 1 ? f[1] : f[0])};
      }
      for (int r = 0; r < rings; ++r)
        if (s->active[r].load(std::memory_order_relaxed))
          lost[r] += static_cast<std::int64_t>(n - s->rings[r]->push(block.data(), n));
      done += n;
    }
    std::int64_t dropped = 0;
    for (int r = 0; r < rings; ++r) dropped = std::max(dropped, lost[r]);
    if (dropped > 0) {
      s->overrunEvents.fetch_add(1, std::memory_order_relaxed);
      s->overrunFrames.fetch_add(dropped, std::memory_order_relaxed);
    }
    s->captured.fetch_add(static_cast<std::int64_t>(frames), std::memory_order_release);
    s->bell->markInput();
    s->noteCallback(frames);
    s->bell->ring();
    return paContinue;
  }
};

std::shared_ptr<LiveCapture> LiveCapture::Open(std::shared_ptr<LiveAudio> audio, int device, std::string variable,
                                               std::shared_ptr<Doorbell> bell, const JackPorts& wiring) {
  auto state = std::make_unique<Impl>(variable);
  Impl& s = *state;
  s.audio = std::move(audio);
  s.bell = std::move(bell);
  s.variable = std::move(variable);
  std::shared_ptr<LiveCapture> c(new LiveCapture(std::move(state)));
  if (device == LiveAudio::kJackDevice)
    s.openJack(
        true,
        [](void* user, const float* in, float*, std::uint32_t n) { Impl::Callback(in, nullptr, n, nullptr, 0, user); },
        &s, wiring);
  else
    s.open(device, true, &Impl::Callback, &Impl::Finished, &s);
  return c;
}

LiveCapture::LiveCapture(std::unique_ptr<State> state) : LiveDevice(std::move(state)) {}
LiveCapture::Impl& LiveCapture::impl() const { return static_cast<Impl&>(state()); }
std::int64_t LiveCapture::frames() const { return impl().captured.load(std::memory_order_acquire); }
std::int64_t LiveCapture::hold() const {
  const Impl& s = impl();
  std::int64_t h = 0;
  const int n = s.ringCount.load(std::memory_order_relaxed);
  for (int r = 0; r < n; ++r) h = std::max(h, s.holds[r]);
  return h;
}
void LiveCapture::report(std::chrono::steady_clock::time_point now, bool final) {
  Impl& s = impl();
  s.reportServer(now, final);
  Print(s.overruns.update(s.overrunEvents.load(std::memory_order_relaxed),
                          s.overrunFrames.load(std::memory_order_relaxed), now, final));
  Print(s.starves.update(s.starveEvents, s.starveFrames, now, final));
}

// One consumer's view of a device input, at the consumer's rate. Frames are
// matched to card time by count: a shortfall is paid back by skipping as many
// device frames once they come.
class LiveInputStream final : public SignalStream {
 public:
  LiveInputStream(std::shared_ptr<LiveCapture> owner, double hz)
      : owner_(std::move(owner)), s_(owner_->impl()), slot_(s_.addRing()), ring_(*s_.rings[slot_]) {
    staging_.resize(kChunk);
    setRate(hz);
  }
  ~LiveInputStream() override {
    s_.active[slot_].store(false, std::memory_order_relaxed);
    s_.holds[slot_] = 0;
    if (src_) src_delete(src_);
  }

  void setRate(double hz) override {
    double ratio = hz / s_.rate;
    if (!(ratio >= 1.0 / 256)) ratio = 1.0 / 256;  // NaN too
    if (ratio > 256) ratio = 256;
    // A whole factor down (the card's ADC at a quarter of the device's rate, say) goes
    // through the low-delay decimator, any other ratio within 1/8 .. 8 (a 48 kHz device
    // to the card's 44100 Hz or 11025 Hz) through the low-delay resampler: 3 device frames
    // of look-ahead where libsamplerate's sinc takes 22. The rest goes through libsamplerate.
    const int factor = Decimator::FactorFor(ratio);
    if (factor >= 2) {
      res_.reset();
      if (!dec_ || dec_->factor() != factor)
        dec_ = std::make_unique<LowDelayDecimator>(factor);
      else if (ratio_ != ratio)
        dec_->reset();
    } else if (LowDelayResampler::Takes(ratio)) {
      dec_.reset();
      if (!res_ || res_->ratio() != ratio) res_ = std::make_unique<LowDelayResampler>(ratio);
    } else {
      const bool fresh = ratio_ == 1.0 || dec_ || res_;
      dec_.reset();
      res_.reset();
      if (ratio != 1.0 && !src_) {
        src_ = NewConverter();
      } else if (ratio != 1.0 && fresh) {
        src_reset(src_);  // takes over where the plain samples or another filter stopped
      }
    }
    ratio_ = ratio;
    // Device frames held back, past those a period's handing over costs (2).
    const double held = dec_           ? static_cast<double>(dec_->lead())
                        : res_         ? res_->lead()
                        : ratio == 1.0 ? 0.0
                                       : ConverterHold(ratio);
    s_.holds[slot_] = static_cast<std::int64_t>(std::ceil(held)) + 2;
  }

  void pull(float* stereo, std::size_t frames) override {
    std::size_t got = 0;
    if (ratio_ == 1.0) {
      while (got < frames) {
        if (pos_ == len_ && !refill(frames - got)) break;
        const std::size_t n = std::min(frames - got, len_ - pos_);
        for (std::size_t i = 0; i < n; ++i) {
          stereo[2 * (got + i)] = staging_[pos_ + i].l;
          stereo[2 * (got + i) + 1] = staging_[pos_ + i].r;
        }
        pos_ += n;
        got += n;
      }
    } else if (dec_ || res_) {
      while (got < frames) {
        if (pos_ == len_) refill(kChunk);
        std::size_t used = len_ - pos_, made = frames - got;
        if (dec_)
          dec_->process(&staging_[pos_].l, used, stereo + 2 * got, made);
        else
          res_->process(&staging_[pos_].l, used, stereo + 2 * got, made);
        pos_ += used;
        got += made;
        if (used == 0 && made == 0) break;
      }
    } else {
      while (got < frames) {
        // The converter takes input ahead of need: run it on what it holds even when the ring is dry.
        if (pos_ == len_) refill(kChunk);
        SRC_DATA d{};
        d.data_in = &staging_[pos_].l;
        d.input_frames = static_cast<long>(len_ - pos_);
        d.data_out = stereo + 2 * got;
        d.output_frames = static_cast<long>(frames - got);
        d.src_ratio = ratio_;
        Convert(src_, d);
        pos_ += static_cast<std::size_t>(d.input_frames_used);
        got += static_cast<std::size_t>(d.output_frames_gen);
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
      }
    }
    if (got < frames) {
      std::fill(stereo + 2 * got, stereo + 2 * frames, 0.0f);
      const std::size_t shortBy = frames - got;
      debt_ += static_cast<std::int64_t>(std::ceil(static_cast<double>(shortBy) / ratio_));
      // Before the device's first frames there is nothing to fall short of.
      if (s_.started && s_.counting && s_.captured.load(std::memory_order_relaxed) > 0) {
        ++s_.starveEvents;
        s_.starveFrames += static_cast<std::int64_t>(shortBy);
      }
    }
  }

  bool ended() const override { return false; }

 private:
  // Takes up to n frames from the ring into staging, after paying back any debt.
  bool refill(std::size_t n) {
    pos_ = len_ = 0;
    if (debt_ > 0) debt_ -= static_cast<std::int64_t>(ring_.discard(static_cast<std::size_t>(debt_)));
    if (debt_ > 0) return false;
    len_ = ring_.pop(staging_.data(), std::min(n, staging_.size()));
    return len_ > 0;
  }

  std::shared_ptr<LiveCapture> owner_;
  LiveCapture::Impl& s_;
  int slot_;
  SpscRing<Frame>& ring_;
  std::vector<Frame> staging_;
  std::size_t pos_ = 0, len_ = 0;
  std::int64_t debt_ = 0;
  double ratio_ = 1.0;
  SRC_STATE* src_ = nullptr;
  std::unique_ptr<LowDelayDecimator> dec_;
  std::unique_ptr<LowDelayResampler> res_;
};

namespace {

class DeviceInput final : public InputJack {
 public:
  explicit DeviceInput(std::shared_ptr<LiveCapture> capture) : capture_(std::move(capture)) {}
  std::unique_ptr<SignalStream> openStream(double hz) override {
    return std::make_unique<LiveInputStream>(capture_, hz);
  }
  bool isFile() const override { return false; }

 private:
  std::shared_ptr<LiveCapture> capture_;
};

}  // namespace

std::unique_ptr<InputJack> MakeDeviceInput(std::shared_ptr<LiveCapture> capture) {
  return std::make_unique<DeviceInput>(std::move(capture));
}

}  // namespace adapters
