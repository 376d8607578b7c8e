// The device: PortAudio's life in the process, the choice of device, and what a
// capture and a playback stream share (their stream, and the watch on it).
#include <pa_jack.h>

#include <cctype>

#include "adapters/live/live_device_state.h"
#include "adapters/live/quiet_stderr.h"

namespace adapters {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

PortAudioLife& Life() {
  static PortAudioLife life;
  return life;
}

std::int64_t LiveDevice::State::period(bool input) const {
  if (link) return link->bufferSize();
  const std::int64_t seen = periodFrames.load(std::memory_order_relaxed);
  if (seen > 0) return seen;
  const PaStreamInfo* info = stream ? Pa_GetStreamInfo(stream) : nullptr;
  const double latency = info ? (input ? info->inputLatency : info->outputLatency) : 0.0;
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(latency * rate), 64, 4096);
}

void LiveDevice::State::openJack(bool in, JackLink::Side side, void* user, const JackPorts& wiring) {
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

void LiveDevice::State::open(int device, bool input, PaStreamCallback* callback,
                             PaStreamFinishedCallback* finishedCallback, void* user) {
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
  // The device's low latency: JACK and a card of ALSA's own run at the period asked for;
  // a sound server behind ALSA's plug-ins (PulseAudio, PipeWire) gets 8.7 ms (383 frames)
  // each way, the least its plug-in holds without running dry (5 ms ran dry within
  // 2 minutes on PulseAudio, 7.5 ms within seconds on PipeWire; the high one, 35 ms, made
  // a round trip of 75 ms).
  p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
  PaError err;
  {
    QuietStderr quiet;
    err = Pa_OpenStream(&stream, input ? &p : nullptr, input ? nullptr : &p, rate, paFramesPerBufferUnspecified,
                        input ? paNoFlag : paClipOff, callback, user);
  }
  if (err != paNoError) {
    stream = nullptr;
    throw std::runtime_error("cannot open audio device '" + name + "' at " + std::to_string(static_cast<long>(rate)) +
                             " Hz with " + std::to_string(channels) + (channels == 1 ? " channel: " : " channels: ") +
                             Pa_GetErrorText(err));
  }
  Pa_SetStreamFinishedCallback(stream, finishedCallback);
}

void LiveDevice::State::start() {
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
  StartLibraryLineFilter();
}

void LiveDevice::State::stop() {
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

void LiveDevice::State::closeStream() {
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

std::string LiveDevice::State::lost() {
  if (!started || stopping.load()) return "";
  std::string why = check();
  if (!why.empty() && !link) Life().deviceLost.store(true);
  return why;
}

std::string LiveDevice::State::check() {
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
  // After a loss PortAudio's threads may still speak: the filter stays on until the exit.
  if (!portAudio_ || Life().deviceLost.load()) return;
  {
    QuietStderr quiet;
    Pa_Terminate();
  }
  StopLibraryLineFilter();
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

bool LiveAudio::choosesJack(const std::string& filter) const {
  // JACK answers to `device` while a server runs, and to the names PortAudio gave it.
  const std::string want = Lower(filter);
  const bool jackName = !want.empty() && (std::string("system").find(want) != std::string::npos ||
                                          std::string("jack").find(want) != std::string::npos);
  return (filter.empty() || jackName) && jack();
}

int LiveAudio::choose(const std::string& filter, bool input) const {
  if (choosesJack(filter)) return kJackDevice;
  return find(filter, input);
}

namespace {

class JackCycleLink final : public JackCycle {
 public:
  JackCycleLink(std::shared_ptr<LiveAudio> audio, std::shared_ptr<JackLink> link, bool input, bool output)
      : audio_(std::move(audio)), link_(std::move(link)), input_(input), output_(output) {}
  ~JackCycleLink() override { stop(); }
  double rate() const override { return link_->rate(); }
  std::uint32_t period() const override { return link_->bufferSize(); }
  std::vector<std::string> start(Body body, void* user) override {
    link_->runCycles(body, user);
    std::vector<std::string> lines;
    for (bool in : {true, false}) {
      if (!(in ? input_ : output_)) continue;
      std::string line = link_->start(in);
      if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
  }
  void stop() override {
    link_->runCycles(nullptr, nullptr);
    link_->stop(true);
    link_->stop(false);
  }
  bool gone() const override { return link_->gone(); }
  std::int64_t serverXruns() const override { return link_->xruns(); }
  std::int64_t lateCycles() const override { return link_->lateCycles(); }
  std::int64_t missedFrames() const override { return link_->missedFrames(); }

 private:
  std::shared_ptr<LiveAudio> audio_;  // the client lives as long as the process's live audio
  std::shared_ptr<JackLink> link_;
  bool input_, output_;
};

// The sides' callbacks once the body no longer runs: the input heard by no one, the output silent.
void NoSide(void*, const float*, float* out, std::uint32_t frames) {
  if (out) std::fill(out, out + 2 * static_cast<std::size_t>(frames), 0.0f);
}

}  // namespace

std::shared_ptr<JackCycle> JackCycle::Open(std::shared_ptr<LiveAudio> audio, bool input, bool output,
                                           const JackPorts& inWiring, const JackPorts& outWiring) {
  std::shared_ptr<JackLink> link = audio->jack();
  if (!link) throw std::runtime_error("no JACK server runs");
  if (input) link->attach(true, &NoSide, nullptr, inWiring);
  if (output) link->attach(false, &NoSide, nullptr, outWiring);
  return std::make_shared<JackCycleLink>(std::move(audio), std::move(link), input, output);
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
bool LiveDevice::periodIsTheServers() const { return state_->link != nullptr; }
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

}  // namespace adapters
