// The playback: the card's output converted to the device's rate into one ring,
// which the device's callback drains.
#include <array>
#include <cmath>
#include <thread>
#include <vector>

#include "adapters/files/low_delay_resampler.h"
#include "adapters/live/live_device_state.h"
#include "adapters/live/live_ring.h"

namespace adapters {

using machine::OutputJack;

// The CPU thread fills the ring and counts overflows; the callback drains it and counts underruns.
// The two meet in the ring and the atomics, so a plain field here belongs to one thread once the
// stream runs.
struct LivePlayback::Impl final : LiveDevice::State {
  std::unique_ptr<SpscRing<Frame>> ring;
  // Set on the CPU thread before start.
  bool aligned = false;
  std::int64_t primeExtra = 0;
  // Callback thread only.
  bool primed = false;
  // primeLeft is the silence still to play before the ring is read; debt is the number of frames
  // to throw away from the ring unheard. Both stay at zero or above.
  std::int64_t primeLeft = 0, debt = 0;
  // Shared.
  std::atomic<std::int64_t> silenceToAdd{0}, framesToDrop{0};
  // Set by the first write, so that a ring still empty before the card has played anything is not
  // counted as an underrun.
  std::atomic<bool> armed{false};
  std::atomic<bool> ending{false};  // the card has finished: the ring running dry is the end, not a fault
  // consumed counts frames taken from the ring, whether played or discarded; silence is not in it.
  std::atomic<std::int64_t> consumed{0}, underrunEvents{0}, underrunFrames{0};
  // CPU thread.
  std::int64_t overflowEvents = 0, overflowFrames = 0;
  double ratio = 1.0;
  // At most one of res and src is set; with neither, the ratio is 1 and frames go to the ring as
  // they are.
  std::unique_ptr<LowDelayResampler> res;  // a ratio within its range (44100 Hz to a 48 kHz device)
  SRC_STATE* src = nullptr;                // any other
  std::vector<Frame> in, out;
  bool closed = false;
  XrunLog underruns, overflows;

  explicit Impl(const std::string& variable)
      : underruns(variable, "underrun", "frames of silence played (the program fell behind)"),
        overflows(variable, "overrun", "frames of output dropped (the device fell behind)") {}
  ~Impl() {
    if (src) src_delete(src);
  }

  static void Finished(void* user) { static_cast<Impl*>(user)->finished.store(true); }

  static int Callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* s = static_cast<Impl*>(user);
    auto* outp = static_cast<float*>(output);
    const int ch = s->channels;
    // Cleared first, so that whatever the code below does not fill is heard as silence: the wait
    // for the input, the priming and an underrun.
    std::fill(outp, outp + frames * ch, 0.0f);
    if (s->aligned && !s->primed) {
      // Silence until the input runs; then the latency counts from there.
      if (!s->bell->inputArrived()) {
        s->noteCallback(frames);
        return paContinue;
      }
      s->primed = true;
      // Two callbacks' worth plus the extra: with 256 frames a callback and primeExtra 100, 612
      // frames of silence come before the first ring frame.
      s->primeLeft = 2 * static_cast<std::int64_t>(frames) + s->primeExtra;
    }
    // The exchange takes the request and zeroes it in one step, so an amount added meanwhile is
    // kept for the next callback.
    s->primeLeft += s->silenceToAdd.exchange(0, std::memory_order_relaxed);
    if (const std::int64_t drop = s->framesToDrop.exchange(0, std::memory_order_relaxed); drop > 0) {
      // Silence still to play goes first, then queued frames.
      const std::int64_t fromPrime = std::min(drop, s->primeLeft);
      // A drop of 300 with 100 frames of silence left cancels those 100 and leaves 200 as debt
      // against the ring.
      s->primeLeft -= fromPrime;
      s->debt += drop - fromPrime;
    }
    // i is the place in this block where ring frames begin. With 300 frames of silence left and
    // blocks of 256, the first block is all silence and the next starts its sound at frame 44.
    std::size_t i = static_cast<std::size_t>(std::min<std::int64_t>(s->primeLeft, static_cast<std::int64_t>(frames)));
    s->primeLeft -= static_cast<std::int64_t>(i);
    if (s->debt > 0) {
      // The ring gives up no more than it holds; the rest of the debt waits for later callbacks.
      const auto d = static_cast<std::int64_t>(s->ring->discard(static_cast<std::size_t>(s->debt)));
      s->debt -= d;
      s->consumed.fetch_add(d, std::memory_order_relaxed);
    }
    std::array<Frame, kChunk> block;
    while (i < frames) {
      const std::size_t n = s->ring->pop(block.data(), std::min<std::size_t>(kChunk, frames - i));
      if (n == 0) break;
      for (std::size_t k = 0; k < n; ++k) {
        float* f = outp + (i + k) * ch;
        if (ch == 1) {
          // A mono device gets the mean of both sides, which cannot exceed the louder one. With
          // more than two channels the others keep the zeros written above.
          f[0] = 0.5f * (block[k].l + block[k].r);
        } else {
          f[0] = block[k].l;
          f[1] = block[k].r;
        }
      }
      i += n;
      s->consumed.fetch_add(static_cast<std::int64_t>(n), std::memory_order_release);
    }
    // An aligned stream counts a shortfall even before the first write; any other must be armed.
    // Once ending is set, neither counts.
    if (i < frames && (s->aligned || s->armed.load(std::memory_order_relaxed)) &&
        !s->ending.load(std::memory_order_relaxed)) {
      // If 64 frames are missing, 64 zeros have gone out in their place; an aligned stream then
      // discards the next 64 frames from the ring, so its delay does not grow.
      const auto shortBy = static_cast<std::int64_t>(frames - i);
      s->underrunEvents.fetch_add(1, std::memory_order_release);  // after any change of period
      s->underrunFrames.fetch_add(shortBy, std::memory_order_relaxed);
      // With a live input the output keeps its place behind card time.
      if (s->aligned) s->debt += shortBy;
    }
    s->noteCallback(frames);
    s->bell->ring();
    return paContinue;
  }

  void push(const Frame* f, std::size_t n) {
    // Never waits for room: what does not fit is lost, and it is the newest frames that go. The
    // loss is counted only while the stream is started and counting.
    const std::size_t pushed = ring->push(f, n);
    if (pushed < n && started && counting) {
      ++overflowEvents;
      overflowFrames += static_cast<std::int64_t>(n - pushed);
    }
  }
};

std::shared_ptr<LivePlayback> LivePlayback::Open(std::shared_ptr<LiveAudio> audio, int device, std::string variable,
                                                 double cardRate, std::shared_ptr<Doorbell> bell,
                                                 const JackPorts& wiring) {
  // s stays valid after the state is moved into the LivePlayback, since only the pointer changes
  // hands.
  auto state = std::make_unique<Impl>(variable);
  Impl& s = *state;
  s.audio = std::move(audio);
  s.bell = std::move(bell);
  s.variable = std::move(variable);
  std::shared_ptr<LivePlayback> p(new LivePlayback(std::move(state)));
  if (device == LiveAudio::kJackDevice)
    s.openJack(
        false,
        [](void* user, const float*, float* out, std::uint32_t n) {
          // JACK's callback passes no time info or flags; Callback ignores both, so one body
          // serves both kinds of device.
          Impl::Callback(nullptr, out, n, nullptr, 0, user);
        },
        &s, wiring);
  else
    s.open(device, false, &Impl::Callback, &Impl::Finished, &s);
  // The ring and the converter depend on s.rate, so they are made only after the device is opened.
  s.ring = std::make_unique<SpscRing<Frame>>(RingFrames(s.rate));
  // Device frames per card frame: 48000 / 44100 is about 1.088, so 441 card frames become 480.
  s.ratio = s.rate / cardRate;
  if (LowDelayResampler::Takes(s.ratio))
    s.res = std::make_unique<LowDelayResampler>(s.ratio);
  else if (s.ratio != 1.0)
    s.src = NewConverter();
  return p;
}

LivePlayback::LivePlayback(std::unique_ptr<State> state) : LiveDevice(std::move(state)) {}
LivePlayback::Impl& LivePlayback::impl() const { return static_cast<Impl&>(state()); }
// The acquire pairs with the callback's release after each pop.
std::int64_t LivePlayback::frames() const { return impl().consumed.load(std::memory_order_acquire); }
std::int64_t LivePlayback::hold() const {
  // The card hands its output over 16 frames at a time, and the converter keeps some
  // back (counted here in the device's frames).
  const Impl& s = impl();
  const double r = s.ratio;
  // At ratio 1 this is 17 frames; at 48000 / 44100, 16 card frames are 17.4 device frames, rounded
  // up to 18, plus 1 makes 19.
  const auto card = static_cast<std::int64_t>(std::ceil(16.0 * r)) + 1;
  const double held = s.res ? s.res->lead() : r == 1.0 ? 0.0 : ConverterHold(r);
  // The 1e-9 keeps a product that is whole but for rounding error from being rounded up by one
  // more frame.
  const auto conv = r == 1.0 ? 0 : static_cast<std::int64_t>(std::ceil(held * r - 1e-9)) + 2;
  return card + conv;
}
// Must be called before the start: the callback reads both fields without synchronization.
void LivePlayback::primeWith(std::int64_t frames) {
  impl().aligned = true;
  impl().primeExtra = std::max<std::int64_t>(frames, 0);
}
std::int64_t LivePlayback::underruns() const { return impl().underrunEvents.load(std::memory_order_acquire); }
// Requests add up until the next callback takes them; zero and negative amounts are ignored.
void LivePlayback::addSilence(std::int64_t frames) {
  if (frames > 0) impl().silenceToAdd.fetch_add(frames, std::memory_order_relaxed);
}
void LivePlayback::dropFrames(std::int64_t frames) {
  if (frames > 0) impl().framesToDrop.fetch_add(frames, std::memory_order_relaxed);
}
void LivePlayback::report(std::chrono::steady_clock::time_point now, bool final) {
  Impl& s = impl();
  // The final report is made even when counting is off.
  if (!s.counting && !final) return;
  s.reportServer(now, final);
  Print(s.underruns.update(s.underrunEvents.load(std::memory_order_relaxed),
                           s.underrunFrames.load(std::memory_order_relaxed), now, final));
  Print(s.overflows.update(s.overflowEvents, s.overflowFrames, now, final));
}

void LivePlayback::write(const std::int16_t* stereo, std::size_t frames) {
  Impl& s = impl();
  if (s.closed || frames == 0) return;
  s.armed.store(true, std::memory_order_relaxed);
  s.in.resize(frames);
  // Full scale maps to -1 up to just under 1: -32768 gives -1.0 and 16384 gives 0.5.
  for (std::size_t i = 0; i < frames; ++i) s.in[i] = Frame{stereo[2 * i] / 32768.0f, stereo[2 * i + 1] / 32768.0f};
  if (!s.src && !s.res) {
    s.push(s.in.data(), frames);
    return;
  }
  // Room for the converted block and 64 frames more: 1000 frames at ratio 2 get 2064.
  s.out.resize(static_cast<std::size_t>(std::ceil(frames * s.ratio)) + 64);
  if (s.res) {
    for (std::size_t used = 0; used < frames;) {
      // n and made go in as the frames offered and the room for output, and come back as the
      // frames taken and made.
      std::size_t n = frames - used, made = s.out.size();
      s.res->process(&s.in[used].l, n, &s.out[0].l, made);
      used += n;
      s.push(s.out.data(), made);
      // A pass that neither takes nor makes anything would repeat forever, so it ends the block.
      if (n == 0 && made == 0) break;
    }
    return;
  }
  std::size_t used = 0;
  while (used < frames) {
    // The zeroed struct leaves end_of_input at 0, so the converter treats successive blocks as one
    // stream.
    SRC_DATA d{};
    d.data_in = &s.in[used].l;
    d.input_frames = static_cast<long>(frames - used);
    d.data_out = &s.out[0].l;
    d.output_frames = static_cast<long>(s.out.size());
    d.src_ratio = s.ratio;
    Convert(s.src, d);
    used += static_cast<std::size_t>(d.input_frames_used);
    s.push(s.out.data(), static_cast<std::size_t>(d.output_frames_gen));
    if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
  }
}

void LivePlayback::close() {
  Impl& s = impl();
  if (s.closed) return;
  s.closed = true;
  // Set before the wait, so that the ring running dry during it is not counted as an underrun.
  s.ending.store(true);
  if (s.started && s.lost().empty()) {
    // What is queued is the end of the echo tail: let it play, within reason.
    const auto queued = std::chrono::duration<double>(static_cast<double>(s.ring->readable()) / s.rate);
    // With 4800 frames queued at 48000 Hz the wait is at most about 0.3 s, so a device that has
    // stopped draining cannot hang the exit.
    const auto deadline = std::chrono::steady_clock::now() + queued + std::chrono::milliseconds(200);
    while (s.ring->readable() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Stopped before the final report, so that underruns counted up to the stop are in it.
  s.stop();
  report(std::chrono::steady_clock::now(), true);
}

namespace {

// Shares ownership of the playback, so whoever else holds it can still use it after this jack is
// destroyed.
class DeviceOutput final : public OutputJack {
 public:
  explicit DeviceOutput(std::shared_ptr<LivePlayback> playback) : playback_(std::move(playback)) {}
  void write(const std::int16_t* stereo, std::size_t frames) override { playback_->write(stereo, frames); }
  void close() override { playback_->close(); }

 private:
  std::shared_ptr<LivePlayback> playback_;
};

}  // namespace

std::unique_ptr<OutputJack> MakeDeviceOutput(std::shared_ptr<LivePlayback> playback) {
  return std::make_unique<DeviceOutput>(std::move(playback));
}

}  // namespace adapters
