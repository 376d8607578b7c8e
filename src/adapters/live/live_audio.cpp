#include "adapters/live/live_audio.h"

#include <pa_jack.h>
#include <portaudio.h>
#include <samplerate.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "adapters/files/decimator.h"
#include "adapters/live/live_jack.h"
#include "adapters/live/live_ring.h"
#include "adapters/live/low_delay_decimator.h"
#include "adapters/live/quiet_stderr.h"
#include "adapters/files/sample_range.h"

namespace adapters {

using machine::CardTime;
using machine::InputJack;
using machine::OutputJack;
using machine::SignalStream;


namespace {

struct Frame {
  float l = 0, r = 0;
};

constexpr std::size_t kChunk = 256;  // frames moved in one go

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::size_t RingFrames(double rate) { return static_cast<std::size_t>(rate * 1.5) + kChunk; }

// Input frames libsamplerate's fastest sinc keeps back at a ratio (output rate over
// input rate; measured: 20 at 1:1 and above, growing as 1/ratio below).
double ConverterHold(double ratio) { return 20.0 / std::min(ratio, 1.0); }

SRC_STATE* NewConverter() {
  int err = 0;
  SRC_STATE* src = src_new(SRC_SINC_FASTEST, 2, &err);
  if (!src) throw std::runtime_error(std::string("cannot convert the sample rate: ") + src_strerror(err));
  return src;
}

void Convert(SRC_STATE* src, SRC_DATA& d) {
  if (const int err = src_process(src, &d))
    throw std::runtime_error(std::string("cannot convert the sample rate: ") + src_strerror(err));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// PortAudio is one per process: Pa_Initialize and Pa_Terminate bracket every use
// of it, and a stream may not outlive them. This is all the process-wide state
// of the live path, in one place:
// - `audio` is the one LiveAudio while anyone holds it (every stream holds it, so
//   PortAudio, if it was started, ends after the last stream has closed, and so does
//   the JACK client); `mutex` guards its making.
// - `deviceLost` is set once a PortAudio device has gone. From then on nothing of
//   PortAudio stops, closes or terminates: each may wait for a callback that never
//   comes, and the process is about to end anyway. The streams' state is left
//   allocated with them, since a surviving device's callback may still run. Our own
//   JACK client never waits on a dead server, and is closed as usual.
struct PortAudioLife {
  std::mutex mutex;
  std::weak_ptr<LiveAudio> audio;
  std::atomic<bool> deviceLost{false};
};

PortAudioLife& Life() {
  static PortAudioLife life;
  return life;
}

}  // namespace

// What both kinds of device stream keep; the callback's user data is the whole State.
struct LiveDevice::State {
  virtual ~State() = default;

  std::shared_ptr<LiveAudio> audio;
  std::shared_ptr<Doorbell> bell;
  std::string variable, name;
  int device = -1;
  bool jack = false;  // on JACK (our own client, or PortAudio's JACK host API)
  bool input = false;
  std::shared_ptr<JackLink> link;  // our own JACK client, instead of a PortAudio stream
  std::optional<XrunLog> serverXruns;  // the side that reports the JACK server's xruns
  std::int64_t xrunsAtStart = 0, xrunsCounted = 0, xrunsIgnored = 0;  // CPU thread
  // JACK, or an ALSA card itself rather than a plug-in in front of a sound server.
  bool direct() const { return jack || name.find("(hw:") != std::string::npos; }
  PaStream* stream = nullptr;
  double rate = 0;
  int channels = 0;
  bool started = false;
  std::int64_t startNs = 0;
  std::atomic<std::int64_t> lastCallbackNs{0};
  std::atomic<std::int64_t> periodFrames{0};
  std::atomic<bool> finished{false}, stopping{false};
  bool counting = true;  // CPU thread: shortfalls are faults
  std::int64_t graceNs = 0;  // CPU thread: silence counts from here at the earliest (a stop of the process)

  void noteCallback(unsigned long frames) {
    if (static_cast<std::int64_t>(frames) > periodFrames.load(std::memory_order_relaxed))
      periodFrames.store(static_cast<std::int64_t>(frames), std::memory_order_relaxed);
    lastCallbackNs.store(NowNs(), std::memory_order_relaxed);
  }

  std::int64_t period(bool input) const {
    if (link) return link->bufferSize();
    const std::int64_t seen = periodFrames.load(std::memory_order_relaxed);
    if (seen > 0) return seen;
    const PaStreamInfo* info = stream ? Pa_GetStreamInfo(stream) : nullptr;
    const double latency = info ? (input ? info->inputLatency : info->outputLatency) : 0.0;
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(latency * rate), 64, 4096);
  }

  // On JACK: the server's rate, two channels each way, in the process callback.
  void openJack(bool in, JackLink::Side side, void* user, const JackPorts& wiring) {
    link = audio->jack();
    if (!link) throw std::runtime_error("the JACK server has gone");
    name = "system";
    device = LiveAudio::kJackDevice;
    jack = true;
    input = in;
    rate = link->rate();
    channels = 2;
    link->attach(in, side, user, wiring);
    if (link->claimXrunReport()) serverXruns.emplace(variable, "JACK xrun", "");
  }

  void open(int device, bool input, PaStreamCallback* callback, PaStreamFinishedCallback* finishedCallback,
            void* user) {
    this->input = input;
    audio->startPortAudio();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) throw std::runtime_error("no audio device " + std::to_string(device));
    name = info->name;
    this->device = device;
    jack = info->hostApi == Pa_HostApiTypeIdToHostApiIndex(paJACK);
    rate = info->defaultSampleRate;
    channels = std::min(2, input ? info->maxInputChannels : info->maxOutputChannels);
    if (channels <= 0 || !(rate > 0))
      throw std::runtime_error("audio device '" + name + "' has no " + (input ? "inputs" : "outputs"));
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = channels;
    p.sampleFormat = paFloat32;
    // JACK and a card of ALSA's own run at the period asked for. A sound server behind
    // ALSA's plug-ins (PulseAudio, PipeWire) keeps its own buffer and clock besides, and
    // at PortAudio's low latency its plug-in runs dry under load: it gets the high one.
    p.suggestedLatency = direct() ? (input ? info->defaultLowInputLatency : info->defaultLowOutputLatency)
                                : (input ? info->defaultHighInputLatency : info->defaultHighOutputLatency);
    PaError err;
    {
      QuietStderr quiet;
      err = Pa_OpenStream(&stream, input ? &p : nullptr, input ? nullptr : &p, rate, paFramesPerBufferUnspecified,
                          input ? paNoFlag : paClipOff, callback, user);
    }
    if (err != paNoError) {
      stream = nullptr;
      throw std::runtime_error("cannot open audio device '" + name + "' at " +
                               std::to_string(static_cast<long>(rate)) + " Hz with " + std::to_string(channels) +
                               (channels == 1 ? " channel: " : " channels: ") + Pa_GetErrorText(err));
    }
    Pa_SetStreamFinishedCallback(stream, finishedCallback);
  }

  void start() {
    if (started || (!stream && !link)) return;
    started = true;
    startNs = NowNs();
    if (link) {
      xrunsAtStart = link->xruns();
      try {
        const std::string line = link->start(input);
        if (!line.empty()) {
          std::fflush(stdout);
          std::fprintf(stderr, "%s: %s\n", variable.c_str(), line.c_str());
        }
      } catch (const std::exception&) {
        finished.store(true);  // reported by lost()
      }
      return;
    }
    PaError err;
    {
      QuietStderr quiet;
      err = Pa_StartStream(stream);
    }
    if (err != paNoError) finished.store(true);  // reported by lost()
  }

  void stop() {
    if (link) {
      stopping.store(true);
      link->stop(input);
      return;
    }
    if (!stream || Life().deviceLost.load()) return;
    stopping.store(true);
    QuietStderr quiet;
    if (started && Pa_IsStreamStopped(stream) == 0) Pa_StopStream(stream);
  }

  void closeStream() {
    if (link) {
      stop();
      return;
    }
    if (!stream || Life().deviceLost.load()) return;
    stop();
    QuietStderr quiet;
    Pa_CloseStream(stream);
    stream = nullptr;
  }

  // The server's late cycles, a line a burst, on the side that claimed them.
  void reportServer(std::chrono::steady_clock::time_point now, bool final);

  std::string lost() {
    if (!started || stopping.load()) return "";
    std::string why = check();
    if (!why.empty() && !link) Life().deviceLost.store(true);
    return why;
  }

  std::string check() {
    const std::string who = "the audio device '" + name + "'";
    if (finished.load()) return who + " stopped";
    if (link) {
      if (link->gone()) return who + " stopped: the JACK server has gone";
    } else {
      const PaError active = Pa_IsStreamActive(stream);
      if (active < 0) return who + " failed: " + Pa_GetErrorText(active);
      if (active == 0) return who + " stopped";
    }
    const std::int64_t last = lastCallbackNs.load(std::memory_order_relaxed);
    const std::int64_t quietSince = std::max(last == 0 ? startNs : last, graceNs);
    if (NowNs() - quietSince > (last == 0 ? 3'000'000'000 : 2'000'000'000))
      return who + " has given no audio for two seconds";
    return "";
  }
};

namespace {

void Print(const std::optional<std::string>& line) {
  if (!line) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line->c_str());
}

}  // namespace

void LiveDevice::State::reportServer(std::chrono::steady_clock::time_point now, bool final) {
  if (!serverXruns || !link || !started) return;
  // A stop of the process makes the server late too (our client does not answer):
  // those are not counted, as the devices' silence then is not.
  const std::int64_t total = link->xruns() - xrunsAtStart;
  if (graceNs > 0 && NowNs() - graceNs < 1'000'000'000) xrunsIgnored = total - xrunsCounted;
  xrunsCounted = total - xrunsIgnored;
  Print(serverXruns->update(xrunsCounted, 0, now, final));
}

// ---------------------------------------------------------------- PortAudio

std::shared_ptr<LiveAudio> LiveAudio::Open() {
  PortAudioLife& life = Life();
  std::lock_guard<std::mutex> lock(life.mutex);
  if (auto audio = life.audio.lock()) return audio;
  std::shared_ptr<LiveAudio> audio(new LiveAudio);
  life.audio = audio;
  return audio;
}

LiveAudio::~LiveAudio() {
  jack_.reset();
  if (!portAudio_ || Life().deviceLost.load()) return;
  QuietStderr quiet;
  Pa_Terminate();
}

void LiveAudio::startPortAudio() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (portAudio_) return;
  PaError err;
  {
    // Every host API PortAudio has is probed here (ALSA's every device, JACK's server).
    QuietStderr quiet;
    PaJack_SetClientName("echotaps");
    err = Pa_Initialize();
  }
  if (err != paNoError) throw std::runtime_error(std::string("cannot start audio: ") + Pa_GetErrorText(err));
  portAudio_ = true;
}

std::shared_ptr<JackLink> LiveAudio::jack() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!jackTried_) {
    jackTried_ = true;
    jack_ = JackLink::Connect();
  }
  return jack_;
}

int LiveAudio::choose(const std::string& filter, bool input) const {
  // JACK answers to `device` while a server runs, and to the names PortAudio gave it.
  const std::string want = Lower(filter);
  const bool jackName = !want.empty() && (std::string("system").find(want) != std::string::npos ||
                                          std::string("jack").find(want) != std::string::npos);
  if ((filter.empty() || jackName) && jack()) return kJackDevice;
  return find(filter, input);
}

std::vector<AudioDeviceInfo> LiveAudio::devices() const {
  startPortAudio();
  std::vector<AudioDeviceInfo> list;
  const int count = Pa_GetDeviceCount();
  for (int i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (!d) continue;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
    list.push_back({i, d->name ? d->name : "", api && api->name ? api->name : "", d->maxInputChannels,
                    d->maxOutputChannels, d->defaultSampleRate});
  }
  return list;
}

int LiveAudio::find(const std::string& filter, bool input) const {
  const auto list = devices();
  auto usable = [&](const AudioDeviceInfo& d) { return (input ? d.inputs : d.outputs) > 0; };
  auto hostDefault = [&](PaHostApiTypeId type) {
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(type);
    if (api < 0) return -1;
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    if (!info || info->deviceCount <= 0) return -1;
    const int preferred = input ? info->defaultInputDevice : info->defaultOutputDevice;
    for (const auto& d : list)
      if (d.index == preferred && usable(d)) return d.index;
    return -1;
  };
  if (filter.empty()) {
    // PortAudio lists JACK only while a server runs (it never starts one).
    if (const int jack = hostDefault(paJACK); jack >= 0) return jack;
    // ALSA's own "default" (what the desktop's sound server provides), before the
    // first card PortAudio happens to call its default.
    const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    for (const auto& d : list) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(d.index);
      if (info && info->hostApi == alsa && d.name == "default" && usable(d)) return d.index;
    }
    if (const int any = hostDefault(paALSA); any >= 0) return any;
    const int preferred = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    for (const auto& d : list)
      if (d.index == preferred && usable(d)) return d.index;
    for (const auto& d : list)
      if (usable(d)) return d.index;
    return -1;
  }
  const std::string want = Lower(filter);
  for (const auto& d : list)
    if (usable(d) && Lower(d.name).find(want) != std::string::npos) return d.index;
  return -1;
}

// ---------------------------------------------------------------- either stream

LiveDevice::LiveDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}

LiveDevice::~LiveDevice() {
  // After a device loss PortAudio's streams are left open (closing one on a dead server
  // hangs), so a surviving device's callback may still run: its state must outlive us.
  if (!state_->link && Life().deviceLost.load()) {
    (void)state_.release();
    return;
  }
  state_->closeStream();
}

double LiveDevice::rate() const { return state_->rate; }
std::int64_t LiveDevice::period() const { return state_->period(isInput()); }
void LiveDevice::start() { state_->start(); }
std::string LiveDevice::lost() { return state_->lost(); }
void LiveDevice::stopCounting() { state_->counting = false; }
void LiveDevice::resumed() { state_->graceNs = NowNs(); }
std::string LiveDevice::clock() const {
  // Every port of a JACK server runs on the server's clock, and both directions of one
  // ALSA card on the card's. Anything else (a sound server's "default", whose source
  // and sink may be apart) counts as a clock of its own.
  if (state_->jack) return "JACK";
  if (state_->direct()) return "device " + std::to_string(state_->device);
  return "";
}
const std::string& LiveDevice::variable() const { return state_->variable; }

// ---------------------------------------------------------------- capture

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
        true, [](void* user, const float* in, float*, std::uint32_t n) { Impl::Callback(in, nullptr, n, nullptr, 0, user); },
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
    // through the low-delay decimator; any other ratio through libsamplerate.
    const int factor = Decimator::FactorFor(ratio);
    if (factor >= 2) {
      if (!dec_ || dec_->factor() != factor) dec_ = std::make_unique<LowDelayDecimator>(factor);
      else if (ratio_ != ratio) dec_->reset();
    } else {
      dec_.reset();
      if (ratio != 1.0 && !src_) {
        src_ = NewConverter();
      } else if (ratio != 1.0 && (ratio_ == 1.0 || Decimator::FactorFor(ratio_) >= 2)) {
        src_reset(src_);  // takes over where the plain samples or the decimator stopped
      }
    }
    ratio_ = ratio;
    // Device frames held back, past those a period's handing over costs (2).
    const double held = dec_ ? static_cast<double>(dec_->lead()) : ratio == 1.0 ? 0.0 : ConverterHold(ratio);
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
    } else if (dec_) {
      while (got < frames) {
        if (pos_ == len_) refill(kChunk);
        std::size_t used = len_ - pos_, made = frames - got;
        dec_->process(&staging_[pos_].l, used, stereo + 2 * got, made);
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
};

// ---------------------------------------------------------------- playback

struct LivePlayback::Impl final : LiveDevice::State {
  std::unique_ptr<SpscRing<Frame>> ring;
  // Set on the CPU thread before start.
  bool aligned = false;
  std::int64_t primeExtra = 0;
  // Callback thread only.
  bool primed = false;
  std::int64_t primeLeft = 0, debt = 0;
  // Shared.
  std::atomic<std::int64_t> silenceToAdd{0}, framesToDrop{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> ending{false};  // the card has finished: the ring running dry is the end, not a fault
  std::atomic<std::int64_t> consumed{0}, underrunEvents{0}, underrunFrames{0};
  // CPU thread.
  std::int64_t overflowEvents = 0, overflowFrames = 0;
  double ratio = 1.0;
  SRC_STATE* src = nullptr;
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
    std::fill(outp, outp + frames * ch, 0.0f);
    if (s->aligned && !s->primed) {
      // Silence until the input runs; then the latency counts from there.
      if (!s->bell->inputArrived()) {
        s->noteCallback(frames);
        return paContinue;
      }
      s->primed = true;
      s->primeLeft = 2 * static_cast<std::int64_t>(frames) + s->primeExtra;
    }
    s->primeLeft += s->silenceToAdd.exchange(0, std::memory_order_relaxed);
    if (const std::int64_t drop = s->framesToDrop.exchange(0, std::memory_order_relaxed); drop > 0) {
      // Silence still to play goes first, then queued frames.
      const std::int64_t fromPrime = std::min(drop, s->primeLeft);
      s->primeLeft -= fromPrime;
      s->debt += drop - fromPrime;
    }
    std::size_t i = static_cast<std::size_t>(std::min<std::int64_t>(s->primeLeft, static_cast<std::int64_t>(frames)));
    s->primeLeft -= static_cast<std::int64_t>(i);
    if (s->debt > 0) {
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
          f[0] = 0.5f * (block[k].l + block[k].r);
        } else {
          f[0] = block[k].l;
          f[1] = block[k].r;
        }
      }
      i += n;
      s->consumed.fetch_add(static_cast<std::int64_t>(n), std::memory_order_release);
    }
    if (i < frames && (s->aligned || s->armed.load(std::memory_order_relaxed)) &&
        !s->ending.load(std::memory_order_relaxed)) {
      const auto shortBy = static_cast<std::int64_t>(frames - i);
      s->underrunEvents.fetch_add(1, std::memory_order_relaxed);
      s->underrunFrames.fetch_add(shortBy, std::memory_order_relaxed);
      // With a live input the output keeps its place behind card time.
      if (s->aligned) s->debt += shortBy;
    }
    s->noteCallback(frames);
    s->bell->ring();
    return paContinue;
  }

  void push(const Frame* f, std::size_t n) {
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
  auto state = std::make_unique<Impl>(variable);
  Impl& s = *state;
  s.audio = std::move(audio);
  s.bell = std::move(bell);
  s.variable = std::move(variable);
  std::shared_ptr<LivePlayback> p(new LivePlayback(std::move(state)));
  if (device == LiveAudio::kJackDevice)
    s.openJack(
        false, [](void* user, const float*, float* out, std::uint32_t n) { Impl::Callback(nullptr, out, n, nullptr, 0, user); },
        &s, wiring);
  else
    s.open(device, false, &Impl::Callback, &Impl::Finished, &s);
  s.ring = std::make_unique<SpscRing<Frame>>(RingFrames(s.rate));
  s.ratio = s.rate / cardRate;
  if (s.ratio != 1.0) s.src = NewConverter();
  return p;
}

LivePlayback::LivePlayback(std::unique_ptr<State> state) : LiveDevice(std::move(state)) {}
LivePlayback::Impl& LivePlayback::impl() const { return static_cast<Impl&>(state()); }
std::int64_t LivePlayback::frames() const { return impl().consumed.load(std::memory_order_acquire); }
std::int64_t LivePlayback::hold() const {
  // The card hands its output over 16 frames at a time, and the converter keeps some
  // back (counted here in the device's frames).
  const double r = impl().ratio;
  const auto card = static_cast<std::int64_t>(std::ceil(16.0 * r)) + 1;
  const auto conv = r == 1.0 ? 0 : static_cast<std::int64_t>(std::ceil(ConverterHold(r) * r - 1e-9)) + 2;
  return card + conv;
}
void LivePlayback::primeWith(std::int64_t frames) {
  impl().aligned = true;
  impl().primeExtra = std::max<std::int64_t>(frames, 0);
}
std::int64_t LivePlayback::underruns() const { return impl().underrunEvents.load(std::memory_order_relaxed); }
void LivePlayback::addSilence(std::int64_t frames) {
  if (frames > 0) impl().silenceToAdd.fetch_add(frames, std::memory_order_relaxed);
}
void LivePlayback::dropFrames(std::int64_t frames) {
  if (frames > 0) impl().framesToDrop.fetch_add(frames, std::memory_order_relaxed);
}
void LivePlayback::report(std::chrono::steady_clock::time_point now, bool final) {
  Impl& s = impl();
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
  for (std::size_t i = 0; i < frames; ++i) s.in[i] = Frame{stereo[2 * i] / 32768.0f, stereo[2 * i + 1] / 32768.0f};
  if (!s.src) {
    s.push(s.in.data(), frames);
    return;
  }
  s.out.resize(static_cast<std::size_t>(std::ceil(frames * s.ratio)) + 64);
  std::size_t used = 0;
  while (used < frames) {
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
  s.ending.store(true);
  if (s.started && s.lost().empty()) {
    // What is queued is the end of the echo tail: let it play, within reason.
    const auto queued = std::chrono::duration<double>(static_cast<double>(s.ring->readable()) / s.rate);
    const auto deadline = std::chrono::steady_clock::now() + queued + std::chrono::milliseconds(200);
    while (s.ring->readable() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  s.stop();
  report(std::chrono::steady_clock::now(), true);
}

// ---------------------------------------------------------------- jacks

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

class DeviceOutput final : public OutputJack {
 public:
  explicit DeviceOutput(std::shared_ptr<LivePlayback> playback) : playback_(std::move(playback)) {}
  void write(const std::int16_t* stereo, std::size_t frames) override { playback_->write(stereo, frames); }
  void close() override { playback_->close(); }

 private:
  std::shared_ptr<LivePlayback> playback_;
};

}  // namespace

std::unique_ptr<InputJack> MakeDeviceInput(std::shared_ptr<LiveCapture> capture) {
  return std::make_unique<DeviceInput>(std::move(capture));
}
std::unique_ptr<OutputJack> MakeDeviceOutput(std::shared_ptr<LivePlayback> playback) {
  return std::make_unique<DeviceOutput>(std::move(playback));
}

}  // namespace adapters
