#pragma once
// JACK itself, through libjack: one client ("echotaps") for the process, with
// ports in_0, in_1 and out_0, out_1, and one process callback that hands the
// capture and the playback side their frames interleaved, as PortAudio did.
// Opening it is all a run does on JACK: no host API is probed, ALSA is never
// touched, and no other client is registered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <jack/types.h>

#include "adapters/settings/settings.h"

namespace adapters {

// libjack's messages (why it cannot connect, what went wrong with the server) are
// kept off standard error from here on, for every JACK client of the process (ours,
// RtMidi's); what they say is ours to say. Counts them instead.
void HushJack();
// libjack's complaints since HushJack: once a client is open, one means its server has gone.
std::int64_t JackComplaints();

class JackLink {
 public:
  // One side's frames: `frames` interleaved stereo frames in (capture) or out (playback).
  using Side = void (*)(void* user, const float* in, float* out, std::uint32_t frames);

  // The client on the running server (JACK_DEFAULT_SERVER's, else the default);
  // null when none runs. Never starts a server, never prints.
  static std::shared_ptr<JackLink> Connect();
  ~JackLink();
  JackLink(const JackLink&) = delete;
  JackLink& operator=(const JackLink&) = delete;

  double rate() const { return rate_; }
  // The server's period now (it follows the server's buffer-size changes).
  std::uint32_t bufferSize() const { return bufferSize_.load(std::memory_order_relaxed); }
  // Times the server changed its period since the client opened.
  std::uint32_t bufferChanges() const { return bufferChanges_.load(std::memory_order_relaxed); }
  // Cycles the server reported late (some client, this one or another, not done in time).
  std::int64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }
  // The server has shut down, or thrown this client out.
  bool gone() const { return gone_.load(std::memory_order_acquire); }
  // True for the first caller only: that side reports the server's xruns.
  bool claimXrunReport() { return !xrunsClaimed_.exchange(true); }

  // Registers a side's two ports (in_0, in_1 or out_0, out_1); before start. Throws std::runtime_error.
  void attach(bool input, Side side, void* user, JackPorts wiring);

  // The whole cycle in one call, the ports' own buffers (null for a side not attached).
  using CycleBody = void (*)(void* user, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                             std::uint32_t frames);
  // From the next cycle on, `body` runs each cycle instead of the sides' callbacks; null: no more
  // (returns once a cycle that had begun is done with it).
  void runCycles(CycleBody body, void* user);
  // Cycles of ours not done in time (the body took longer than the period, or the process
  // was away for several periods), and the server's frames that passed with no cycle of ours.
  std::int64_t lateCycles() const { return lateCycles_.load(std::memory_order_relaxed); }
  std::int64_t missedFrames() const { return missedFrames_.load(std::memory_order_relaxed); }
  // Activates the client at the first call, lets the side's callback run, and connects
  // its ports as its wiring says. Returns a line to print when that leaves the side
  // without a peer (empty otherwise); throws std::runtime_error when it cannot activate.
  std::string start(bool input);
  // The side's callback runs no more once this returns.
  void stop(bool input);

  // Every audio port of other clients that `pattern` (a regular expression, as
  // jack_get_ports takes it) matches, in the server's order, for an input or an output side.
  std::vector<std::string> peers(const std::string& pattern, bool input) const;

 private:
  JackLink() = default;
  struct SideState {
    Side side = nullptr;
    void* user = nullptr;
    jack_port_t* ports[2] = {nullptr, nullptr};
    JackPorts wiring;
    std::atomic<bool> running{false};
  };
  static int Process(std::uint32_t frames, void* self);
  static int BufferSize(std::uint32_t frames, void* self);
  static int Xrun(void* self);
  static void Shutdown(jack_status_t code, const char* reason, void* self);
  std::string connect(bool input);

  jack_client_t* client_ = nullptr;
  double rate_ = 0;
  bool active_ = false;
  SideState sides_[2];          // capture, playback
  std::vector<float> scratch_;  // interleaved frames, made before activation
  std::atomic<std::uint32_t> bufferSize_{0}, bufferChanges_{0};
  std::atomic<std::int64_t> xruns_{0};
  std::atomic<bool> busy_[2] = {false, false};  // a side's callback is running
  std::atomic<bool> gone_{false};
  std::atomic<bool> xrunsClaimed_{false};
  std::atomic<CycleBody> cycleBody_{nullptr};
  std::atomic<void*> cycleUser_{nullptr};
  std::atomic<bool> cycleBusy_{false};
  std::atomic<std::int64_t> lateCycles_{0}, missedFrames_{0};
  // The process thread's: where the next cycle should begin, and when the last one did.
  std::uint32_t nextFrame_ = 0;
  std::chrono::steady_clock::time_point lastCycle_{};
  bool cycled_ = false;
};

}  // namespace adapters
