#pragma once
// What the device, its capture and its playback share (live_device.cpp,
// live_capture.cpp, live_playback.cpp): the frame the rings carry, the process's
// PortAudio life, and the state of one stream, which is its callback's user data.
#include <portaudio.h>
#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "adapters/live/live_audio.h"
#include "adapters/live/live_jack.h"

namespace adapters {

struct Frame {
  float l = 0, r = 0;
};

constexpr std::size_t kChunk = 256;  // frames moved in one go

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::size_t RingFrames(double rate) { return static_cast<std::size_t>(rate * 1.5) + kChunk; }

// Input frames libsamplerate's fastest sinc keeps back at a ratio (output rate over
// input rate; measured: 20 at 1:1 and above, growing as 1/ratio below).
inline double ConverterHold(double ratio) { return 20.0 / std::min(ratio, 1.0); }

inline SRC_STATE* NewConverter() {
  int err = 0;
  SRC_STATE* src = src_new(SRC_SINC_FASTEST, 2, &err);
  if (!src) throw std::runtime_error(std::string("cannot convert the sample rate: ") + src_strerror(err));
  return src;
}

inline void Convert(SRC_STATE* src, SRC_DATA& d) {
  if (const int err = src_process(src, &d))
    throw std::runtime_error(std::string("cannot convert the sample rate: ") + src_strerror(err));
}

// A line of ours on standard error, after what we printed on standard output.
inline void Print(const std::optional<std::string>& line) {
  if (!line) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line->c_str());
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

PortAudioLife& Life();

// What both kinds of device stream keep; the callback's user data is the whole State.
struct LiveDevice::State {
  virtual ~State() = default;

  std::shared_ptr<LiveAudio> audio;
  std::shared_ptr<Doorbell> bell;
  std::string variable, name;
  int device = -1;
  bool jack = false;  // on JACK (our own client, or PortAudio's JACK host API)
  bool input = false;
  std::shared_ptr<JackLink> link;      // our own JACK client, instead of a PortAudio stream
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
  bool counting = true;      // CPU thread: shortfalls are faults
  std::int64_t graceNs = 0;  // CPU thread: silence counts from here at the earliest (a stop of the process)

  // Audio callback.
  void noteCallback(unsigned long frames) {
    if (static_cast<std::int64_t>(frames) > periodFrames.load(std::memory_order_relaxed))
      periodFrames.store(static_cast<std::int64_t>(frames), std::memory_order_relaxed);
    lastCallbackNs.store(NowNs(), std::memory_order_relaxed);
  }

  std::int64_t period(bool input) const;
  // On JACK: the server's rate, two channels each way, in the process callback.
  void openJack(bool in, JackLink::Side side, void* user, const JackPorts& wiring);
  void open(int device, bool input, PaStreamCallback* callback, PaStreamFinishedCallback* finishedCallback, void* user);
  void start();
  void stop();
  void closeStream();
  // The server's late cycles, a line a burst, on the side that claimed them.
  void reportServer(std::chrono::steady_clock::time_point now, bool final);
  std::string lost();
  std::string check();
};

}  // namespace adapters
