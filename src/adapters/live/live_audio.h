#pragma once
// Live audio devices on the jacks, through PortAudio. The audio callbacks only
// move samples through lock-free rings; the CPU thread converts rates at the
// jack (low-delay filters of our own, libsamplerate beyond their range) and is
// paced by the devices (DevicePacer).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/live/live_pacer.h"
#include "adapters/settings/settings.h"
#include "machine/jacks.h"

namespace adapters {

struct AudioDeviceInfo {
  int index = -1;
  std::string name, hostApi;
  int inputs = 0, outputs = 0;  // channels
  double defaultRate = 0;
};

class JackLink;

// The live audio of this process, ended with the last user: our own JACK client
// (named "echotaps") when a JACK server runs and a jack asks for it, and PortAudio,
// initialised only when a device of its own is asked for (or the list).
class LiveAudio {
 public:
  // Starts nothing yet.
  static std::shared_ptr<LiveAudio> Open();
  ~LiveAudio();
  LiveAudio(const LiveAudio&) = delete;
  LiveAudio& operator=(const LiveAudio&) = delete;

  // The device of a run that is our own JACK client.
  static constexpr int kJackDevice = -2;

  // PortAudio's devices (every host API probed). Throws std::runtime_error.
  std::vector<AudioDeviceInfo> devices() const;
  // PortAudio's device `device` means, for an empty filter: the running JACK server
  // if there is one, else ALSA's default device (PipeWire's or PulseAudio's on a
  // desktop), else the first usable one. Else the first device whose name contains
  // the filter (case does not matter). Only devices with inputs (or outputs). -1 for
  // none. Throws std::runtime_error.
  int find(const std::string& filter, bool input) const;
  // The device a run takes: kJackDevice while a JACK server runs, for an empty filter
  // or one that names JACK ("system", "jack"), without starting PortAudio; else find().
  int choose(const std::string& filter, bool input) const;

  // True when choose() gives kJackDevice for the filter: asked without starting PortAudio.
  bool choosesJack(const std::string& filter) const;

  // Our client on the running JACK server, opened at the first call; null when none runs.
  std::shared_ptr<JackLink> jack() const;
  void startPortAudio() const;  // throws std::runtime_error

 private:
  LiveAudio() = default;
  mutable std::mutex mutex_;
  mutable bool portAudio_ = false, jackTried_ = false;
  mutable std::shared_ptr<JackLink> jack_;
};

// What a capture and a playback stream share: the PortAudio stream, the watch
// on it (a device that stops or goes quiet is lost), and the end of its life.
class LiveDevice : public LiveEnd {
 public:
  // The stream and what its callback shares with the CPU thread (live_device_state.h).
  struct State;

  ~LiveDevice() override;
  LiveDevice(const LiveDevice&) = delete;
  LiveDevice& operator=(const LiveDevice&) = delete;

  double rate() const override;
  std::int64_t period() const override;
  bool periodIsTheServers() const override;
  void start() override;
  std::string lost() override;
  void stopCounting() override;
  void resumed() override;
  std::string clock() const override;
  const std::string& variable() const override;

 protected:
  explicit LiveDevice(std::unique_ptr<State> state);
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// One input device stream, feeding a ring per consumer of the jack.
class LiveCapture final : public LiveDevice {
 public:
  // Opens (does not start) the device at its default rate. Throws std::runtime_error.
  // On JACK its ports are connected as `wiring` says when it starts.
  static std::shared_ptr<LiveCapture> Open(std::shared_ptr<LiveAudio> audio, int device, std::string variable,
                                           std::shared_ptr<Doorbell> bell, const JackPorts& wiring = {});

  bool isInput() const override { return true; }
  std::int64_t frames() const override;
  std::int64_t hold() const override;
  void report(std::chrono::steady_clock::time_point now, bool final) override;

  struct Impl;

 private:
  explicit LiveCapture(std::unique_ptr<State> state);
  Impl& impl() const;
  friend class LiveInputStream;
};

// The output device stream, drained from one ring.
class LivePlayback final : public LiveDevice {
 public:
  // The card's output arrives at cardRate and is converted to the device's.
  static std::shared_ptr<LivePlayback> Open(std::shared_ptr<LiveAudio> audio, int device, std::string variable,
                                            double cardRate, std::shared_ptr<Doorbell> bell,
                                            const JackPorts& wiring = {});

  bool isInput() const override { return false; }
  std::int64_t frames() const override;
  std::int64_t hold() const override;
  void primeWith(std::int64_t frames) override;
  void addSilence(std::int64_t frames) override;
  void dropFrames(std::int64_t frames) override;
  std::int64_t underruns() const override;
  void report(std::chrono::steady_clock::time_point now, bool final) override;

  // CPU thread: the card's 16-bit stereo output at the card's rate.
  void write(const std::int16_t* stereo, std::size_t frames);
  // Lets what is queued play out (briefly), then stops the device.
  void close();

  struct Impl;

 private:
  explicit LivePlayback(std::unique_ptr<State> state);
  Impl& impl() const;
};

// Our JACK client with the whole cycle in one call from its process callback:
// the inputs' and outputs' own buffers, no ring between (the lock-step).
class JackCycle {
 public:
  // Null for a side not asked for.
  using Body = void (*)(void* user, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                        std::uint32_t frames);
  // The client on the running server with in_0, in_1 and out_0, out_1 as asked, not
  // yet active. Throws std::runtime_error.
  static std::shared_ptr<JackCycle> Open(std::shared_ptr<LiveAudio> audio, bool input, bool output,
                                         const JackPorts& inWiring, const JackPorts& outWiring);
  virtual ~JackCycle() = default;
  virtual double rate() const = 0;
  virtual std::uint32_t period() const = 0;
  // `body` from the next cycle on; the client active and its ports connected. Returns
  // the lines to say about ports left without a peer. Throws std::runtime_error.
  virtual std::vector<std::string> start(Body body, void* user) = 0;
  // The body runs no more once this returns.
  virtual void stop() = 0;
  // The server has shut down or thrown the client out.
  virtual bool gone() const = 0;
  // Late cycles of the server's (anyone's), of ours (the body past the period's end),
  // and the frames that passed while the body did not run (the process stopped, say).
  virtual std::int64_t serverXruns() const = 0;
  virtual std::int64_t lateCycles() const = 0;
  virtual std::int64_t missedFrames() const = 0;
};

// The jacks on those streams. A device input never ends by itself.
std::unique_ptr<machine::InputJack> MakeDeviceInput(std::shared_ptr<LiveCapture> capture);
std::unique_ptr<machine::OutputJack> MakeDeviceOutput(std::shared_ptr<LivePlayback> playback);

}  // namespace adapters
