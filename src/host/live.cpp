#include "host/live.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/live/live_audio.h"
#include "adapters/live/live_module.h"
#include "adapters/live/live_pacer.h"
#include "adapters/settings/settings.h"

namespace host {

namespace {

using adapters::JackSetting;
using adapters::SettingsError;

constexpr const char* kJackVariables[] = {"ECHOTAPS_LINE_IN", "ECHOTAPS_MIC_IN", "ECHOTAPS_LINE_OUT"};

// Once a device has gone the program is asked to quit: Esc, and should it be at
// a prompt (where Esc only clears the line), Enter and Esc again.
class DeviceLossKeys final : public machine::KeySource {
 public:
  // `status` gives the devices' status, or null while there are none yet.
  DeviceLossKeys(std::unique_ptr<machine::KeySource> inner, std::function<const adapters::LiveStatus*()> status)
      : inner_(std::move(inner)), status_(std::move(status)) {}

  void collect(machine::CardTime now, std::deque<std::uint8_t>& out) override {
    if (!lost()) {
      if (inner_) inner_->collect(now, out);
      return;
    }
    if (now < next_) return;
    out.push_back(escNext_ ? 27 : 13);
    escNext_ = !escNext_;
    next_ = now + kEvery;
  }
  bool exhausted(machine::CardTime now) const override { return !lost() && (!inner_ || inner_->exhausted(now)); }
  bool interactive() const override { return inner_ && inner_->interactive(); }
  // A lost device asks for the quit as a signal does, so a prompt being read ends too.
  bool quitRequested() const override { return lost() || (inner_ && inner_->quitRequested()); }

 private:
  bool lost() const {
    const adapters::LiveStatus* s = status_();
    return s && s->lost();
  }
  static constexpr machine::CardTime kEvery = machine::kUnitsPerSecond / 20;
  std::unique_ptr<machine::KeySource> inner_;
  std::function<const adapters::LiveStatus*()> status_;
  machine::CardTime next_ = 0;
  bool escNext_ = true;
};

std::string ListHint(const char* variable) {
  return std::string(" (") + variable + "=list shows the audio devices)";
}

int FindDevice(const adapters::LiveAudio& audio, const char* variable, const JackSetting& jack, bool input) {
  int index = -1;
  try {
    index = adapters::Live().choose(audio, jack.name, input);
  } catch (const std::exception& e) {
    throw SettingsError(variable, e.what());
  }
  if (index >= 0 || index == adapters::LiveAudio::kJackDevice) return index;
  const char* kind = input ? "input" : "output";
  if (jack.name.empty()) throw SettingsError(variable, std::string("no audio ") + kind + " device" + ListHint(variable));
  throw SettingsError(variable, std::string("no audio ") + kind + " device matches '" + jack.name + "'" +
                                    ListHint(variable));
}

class LateStream;

// The devices of a run, opened once the program has started (see WireLiveDevicesWhenStarted).
class LateDevices {
 public:
  LateDevices(const adapters::EnvSettings& settings, double outputRate, const std::atomic<int>* started)
      : settings_(settings), outputRate_(outputRate), started_(started) {}

  // Opens them at the first call after the start. Throws SettingsError (once).
  bool ready() {
    if (!opened_ && *started_ != 0) {
      opened_ = true;
      WireLiveDevices(settings_, outputRate_, wiring_);
      if (auto* pacer = dynamic_cast<adapters::DevicePacer*>(wiring_.pacer.get())) status_ = pacer->status();
      // Every stream from the device's first frame, as streams opened before the start are.
      for (LateStream* s : streams_) Attach(*s);
    }
    return wiring_.pacer != nullptr;
  }
  void add(LateStream* s) { streams_.push_back(s); }
  void remove(LateStream* s) { streams_.erase(std::find(streams_.begin(), streams_.end(), s)); }
  machine::Pacer& pacer() { return *wiring_.pacer; }
  machine::InputJack* lineIn() const { return wiring_.lineIn.get(); }
  machine::InputJack* micIn() const { return wiring_.micIn.get(); }
  machine::OutputJack* lineOut() const { return wiring_.lineOut.get(); }
  const adapters::LiveStatus* status() const { return status_.get(); }

 private:
  adapters::EnvSettings settings_;
  double outputRate_;
  const std::atomic<int>* started_;
  bool opened_ = false;
  machine::Wiring wiring_;
  std::shared_ptr<const adapters::LiveStatus> status_;
  std::vector<LateStream*> streams_;  // alive, owned by the machine
  static void Attach(LateStream& s);
};

// Card time runs free until the devices are open, then follows them.
class LatePacer final : public machine::Pacer {
 public:
  explicit LatePacer(std::shared_ptr<LateDevices> devices) : devices_(std::move(devices)) {}
  machine::CardTime limit(machine::CardTime now) override {
    return devices_->ready() ? devices_->pacer().limit(now) : now + machine::kPollSlice;
  }
  void wait() override {
    if (devices_->ready()) devices_->pacer().wait();
  }

 private:
  std::shared_ptr<LateDevices> devices_;
};

// A stream of a device input: silence until the device is open, then the device's.
class LateStream final : public machine::SignalStream {
 public:
  LateStream(std::shared_ptr<LateDevices> devices, bool mic, double hz)
      : devices_(std::move(devices)), mic_(mic), hz_(hz) {
    devices_->add(this);
  }
  ~LateStream() override { devices_->remove(this); }
  LateStream(const LateStream&) = delete;
  LateStream& operator=(const LateStream&) = delete;
  void attach() {
    machine::InputJack* jack = mic_ ? devices_->micIn() : devices_->lineIn();
    if (jack) stream_ = jack->openStream(hz_);
  }
  void setRate(double hz) override {
    hz_ = hz;
    if (stream_) stream_->setRate(hz);
  }
  void pull(float* stereo, std::size_t frames) override {
    if (stream_) {
      stream_->pull(stereo, frames);
    } else {
      std::fill(stereo, stereo + 2 * frames, 0.0f);
    }
  }
  bool ended() const override { return false; }

 private:
  std::shared_ptr<LateDevices> devices_;
  bool mic_;
  double hz_;
  std::unique_ptr<machine::SignalStream> stream_;
};

void LateDevices::Attach(LateStream& s) { s.attach(); }

class LateInput final : public machine::InputJack {
 public:
  LateInput(std::shared_ptr<LateDevices> devices, bool mic) : devices_(std::move(devices)), mic_(mic) {}
  std::unique_ptr<machine::SignalStream> openStream(double hz) override {
    return std::make_unique<LateStream>(devices_, mic_, hz);
  }
  bool isFile() const override { return false; }

 private:
  std::shared_ptr<LateDevices> devices_;
  bool mic_;
};

// The card's output before the device is open is the start-up's, and goes nowhere.
class LateOutput final : public machine::OutputJack {
 public:
  explicit LateOutput(std::shared_ptr<LateDevices> devices) : devices_(std::move(devices)) {}
  void write(const std::int16_t* stereo, std::size_t frames) override {
    if (machine::OutputJack* out = devices_->lineOut()) out->write(stereo, frames);
  }
  void close() override {
    if (machine::OutputJack* out = devices_->lineOut()) out->close();
  }

 private:
  std::shared_ptr<LateDevices> devices_;
};

}  // namespace

void WireLiveDevicesWhenStarted(const adapters::EnvSettings& settings, double outputRate, machine::Wiring& wiring,
                                const std::atomic<int>* started) {
  const bool in = settings.lineIn.kind == JackSetting::Kind::Device;
  const bool mic = settings.micIn.kind == JackSetting::Kind::Device;
  const bool out = settings.lineOut.kind == JackSetting::Kind::Device;
  if (!in && !mic && !out) return;
  auto devices = std::make_shared<LateDevices>(settings, outputRate, started);
  if (in) wiring.lineIn = std::make_unique<LateInput>(devices, false);
  if (mic) wiring.micIn = std::make_unique<LateInput>(devices, true);
  if (out) wiring.lineOut = std::make_unique<LateOutput>(devices);
  wiring.keys = std::make_unique<DeviceLossKeys>(std::move(wiring.keys), [devices] { return devices->status(); });
  wiring.pacer = std::make_unique<LatePacer>(devices);
}

std::unique_ptr<machine::KeySource> QuitWhenDeviceLost(std::unique_ptr<machine::KeySource> inner,
                                                       std::shared_ptr<const adapters::LiveStatus> status) {
  return std::make_unique<DeviceLossKeys>(std::move(inner), [status] { return status.get(); });
}

bool WantsDeviceList(const std::function<const char*(const char*)>& lookup) {
  for (const char* v : kJackVariables) {
    const char* value = lookup(v);
    if (value && std::string(value) == "list") return true;
  }
  return false;
}

int ListAudioDevices(std::FILE* out, std::FILE* err) {
  std::shared_ptr<adapters::LiveAudio> audio;
  try {
    audio = adapters::Live().openAudio();
  } catch (const std::exception& e) {
    std::fprintf(err, "%s\n", e.what());
    return 3;
  }
  const adapters::LiveApi& live = adapters::Live();
  std::vector<adapters::AudioDeviceInfo> devices;
  int input = -1, output = -1;
  try {
    devices = live.devices(*audio);
    // The one `device` takes is marked (it may differ for input and output).
    input = live.find(*audio, "", true);
    output = live.find(*audio, "", false);
  } catch (const std::exception& e) {
    std::fprintf(err, "%s\n", e.what());
    return 3;
  }
  if (devices.empty()) std::fprintf(err, "no audio devices\n");
  for (const auto& d : devices) {
    const bool in = d.index == input, outp = d.index == output;
    const char* mark = in && outp ? "  <- device" : in ? "  <- device (input)" : outp ? "  <- device (output)" : "";
    std::fprintf(out, "%3d  %-40s  %-26s  in %2d  out %2d  %6.0f Hz%s\n", d.index, d.name.c_str(), d.hostApi.c_str(),
                 d.inputs, d.outputs, d.defaultRate, mark);
  }
  std::fflush(out);
  return 0;
}

int ListMidiInputs(std::FILE* out, std::FILE* err) {
  try {
    return adapters::Live().listMidiInputs(out, err);
  } catch (const std::exception& e) {
    std::fprintf(err, "ECHOTAPS_MIDI: %s\n", e.what());
    return 3;
  }
}

void WireLiveDevices(const adapters::EnvSettings& settings, double outputRate, machine::Wiring& wiring) {
  struct InputWish {
    const char* variable;
    const JackSetting& jack;
    std::unique_ptr<machine::InputJack>& slot;
  };
  const std::vector<InputWish> inputs = {{"ECHOTAPS_LINE_IN", settings.lineIn, wiring.lineIn},
                                         {"ECHOTAPS_MIC_IN", settings.micIn, wiring.micIn}};
  const bool liveOut = settings.lineOut.kind == JackSetting::Kind::Device;
  const char* first = nullptr;
  for (const auto& in : inputs)
    if (!first && in.jack.kind == JackSetting::Kind::Device) first = in.variable;
  if (!first && liveOut) first = "ECHOTAPS_LINE_OUT";
  if (!first) return;

  std::shared_ptr<adapters::LiveAudio> audio;
  try {
    audio = adapters::Live().openAudio();
  } catch (const std::exception& e) {
    throw SettingsError(first, e.what());
  }
  auto bell = std::make_shared<adapters::Doorbell>();
  std::vector<std::shared_ptr<adapters::LiveEnd>> ends;
  std::map<int, std::shared_ptr<adapters::LiveCapture>> captures;  // by device: line and mic may share one

  for (const auto& in : inputs) {
    if (in.jack.kind != JackSetting::Kind::Device) continue;
    const int index = FindDevice(*audio, in.variable, in.jack, true);
    auto& capture = captures[index];
    if (!capture) {
      try {
        capture = adapters::Live().openCapture(audio, index, in.variable, bell, settings.jackIn);
      } catch (const std::exception& e) {
        throw SettingsError(in.variable, e.what());
      }
      ends.push_back(capture);
    }
    in.slot = adapters::Live().deviceInput(capture);
  }
  if (liveOut) {
    const int index = FindDevice(*audio, "ECHOTAPS_LINE_OUT", settings.lineOut, false);
    std::shared_ptr<adapters::LivePlayback> playback;
    try {
      playback = adapters::Live().openPlayback(audio, index, "ECHOTAPS_LINE_OUT", outputRate, bell, settings.jackOut);
    } catch (const std::exception& e) {
      throw SettingsError("ECHOTAPS_LINE_OUT", e.what());
    }
    ends.push_back(playback);
    wiring.lineOut = adapters::Live().deviceOutput(playback);
  }
  auto pacer = std::make_unique<adapters::DevicePacer>(std::move(ends), std::move(bell));
  wiring.keys = QuitWhenDeviceLost(std::move(wiring.keys), pacer->status());
  wiring.pacer = std::move(pacer);
}

}  // namespace host
