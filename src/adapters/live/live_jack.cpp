/*
 * Runs a JACK client with an input and an output half, and moves audio between its ports and
 * callbacks. Connect opens the client, attach registers a half's two ports, and start lets its
 * frames flow, activates the client if needed and wires the ports. From then on JACK calls
 * Process, which gives a cycle either whole to the body set by runCycles or half by half to the
 * attached sides. The two threads meet in atomic flags: stop and runCycles(nullptr) withdraw the
 * callback, then wait up to 500 ms for a cycle under way.
 */
#include "adapters/live/live_jack.h"

#include <jack/jack.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "adapters/live/quiet_stderr.h"

namespace adapters {

namespace {

// JACK's largest period; a longer cycle is handed over in pieces.
constexpr std::uint32_t kScratchFrames = 8192;

std::atomic<std::int64_t> complaints{0};

// Drops the text and keeps only the count, which JackComplaints reads; atomic, as messages may
// come from different threads.
void Count(const char*) { complaints.fetch_add(1, std::memory_order_relaxed); }
void Silent(const char*) {}

// Frees the array from jack_get_ports on every way out of a scope. The array is null when no port
// matches, hence the null test in the loops over it.
struct PortList {
  const char** names = nullptr;
  ~PortList() {
    if (names) jack_free(names);
  }
};

}  // namespace

void HushJack() {
  jack_set_error_function(&Count);
  jack_set_info_function(&Silent);
}

std::int64_t JackComplaints() { return complaints.load(std::memory_order_relaxed); }

// Null when no client could be opened; JackNoStartServer keeps the attempt from launching a
// server. The callbacks hold the link's bare address, so the client must be closed before the
// link's memory goes, as the destructor does.
std::shared_ptr<JackLink> JackLink::Connect() {
  HushJack();
  jack_status_t status{};
  jack_client_t* client = nullptr;
  {
    QuietStderr quiet;
    client = jack_client_open("echotaps", JackNoStartServer, &status);
  }
  if (!client) return nullptr;
  std::shared_ptr<JackLink> link(new JackLink);
  link->client_ = client;
  link->rate_ = jack_get_sample_rate(client);
  link->bufferSize_.store(jack_get_buffer_size(client));
  // Room for two interleaved channels, made here so that Process need not allocate on the audio
  // thread.
  link->scratch_.resize(2 * kScratchFrames);
  jack_set_process_callback(client, &JackLink::Process, link.get());
  jack_set_buffer_size_callback(client, &JackLink::BufferSize, link.get());
  jack_set_xrun_callback(client, &JackLink::Xrun, link.get());
  jack_on_info_shutdown(client, &JackLink::Shutdown, link.get());
  return link;
}

JackLink::~JackLink() {
  if (!client_) return;
  QuietStderr quiet;
  // Deactivating is a request to the server, so it is skipped once the server has gone; the close
  // still follows to release the client.
  if (active_ && !gone()) jack_deactivate(client_);
  jack_client_close(client_);
}

void JackLink::attach(bool input, Side side, void* user, JackPorts wiring) {
  SideState& s = sides_[input ? 0 : 1];
  if (s.side)
    throw std::runtime_error("the JACK client has its " + std::string(input ? "inputs" : "outputs") + " already");
  const char* names[2] = {input ? "in_0" : "out_0", input ? "in_1" : "out_1"};
  for (int k = 0; k < 2; ++k) {
    s.ports[k] =
        jack_port_register(client_, names[k], JACK_DEFAULT_AUDIO_TYPE, input ? JackPortIsInput : JackPortIsOutput, 0);
    if (!s.ports[k]) throw std::runtime_error(std::string("cannot register the JACK port ") + names[k]);
  }
  s.wiring = std::move(wiring);
  s.user = user;
  // Set last, since a non-null side is what marks this half as attached: if a port fails to
  // register, start and Process still pass over it.
  s.side = side;
}

std::string JackLink::start(bool input) {
  SideState& s = sides_[input ? 0 : 1];
  if (!s.side) return "";
  // Raised before activation, so that the first cycle can already carry this half's frames.
  s.running.store(true, std::memory_order_release);
  if (!active_) {
    QuietStderr quiet;
    if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate the JACK client");
    active_ = true;
  }
  // Wiring comes after activation because JACK refuses connections to the ports of an inactive
  // client. The text returned is a warning for the user, empty when all went well.
  return connect(input);
}

void JackLink::stop(bool input) {
  SideState& s = sides_[input ? 0 : 1];
  if (!s.running.exchange(false)) return;
  // A cycle that began before the flag fell may still be handing this side frames.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (busy_[input ? 0 : 1].load() && !gone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<std::string> JackLink::peers(const std::string& pattern, bool input) const {
  std::vector<std::string> list;
  PortList ports{jack_get_ports(client_, pattern.empty() ? nullptr : pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                input ? JackPortIsOutput : JackPortIsInput)};
  // The client's own ports are left out, so a broad pattern cannot feed our output back into our
  // input. The name is asked of JACK, which may have changed the one requested if it was taken.
  const std::string own = std::string(jack_get_client_name(client_)) + ":";
  for (const char** n = ports.names; n && *n; ++n)
    if (std::string(*n).rfind(own, 0) != 0) list.emplace_back(*n);
  return list;
}

std::string JackLink::connect(bool input) {
  SideState& s = sides_[input ? 0 : 1];
  std::vector<std::string> found;
  switch (s.wiring.kind) {
    case JackPorts::Kind::None: return "";
    case JackPorts::Kind::Physical: {
      // Directions are seen from the port's owner: a sound card's capture port is an output to
      // JACK, and so is what our input connects to.
      PortList ports{jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                    JackPortIsPhysical | (input ? JackPortIsOutput : JackPortIsInput))};
      for (const char** n = ports.names; n && *n; ++n) found.emplace_back(*n);
      if (found.empty())
        return input ? "the JACK server has no capture ports: the input is silent (connect echotaps:in_0 and in_1)"
                     : "the JACK server has no playback ports: nothing is heard (connect echotaps:out_0 and out_1)";
      break;
    }
    case JackPorts::Kind::Patterns:
      for (const std::string& pattern : s.wiring.patterns)
        for (const std::string& p : peers(pattern, input))
          if (std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
      if (found.empty())
        return std::string("no JACK ") + (input ? "output" : "input") + " port matches the " +
               (input ? "ECHOTAPS_JACK_IN" : "ECHOTAPS_JACK_OUT") + " patterns: the " +
               (input ? "input is silent" : "output is not heard");
      break;
  }
  // One source feeds both inputs (a mono source is heard on both sides); one sink gets the left.
  std::string failed;
  // With one port found, input k = 1 gives min(1, 0) = 0, so both inputs take that port, while the
  // output loop ends after out_0. Ports found beyond the second are not used. EEXIST means already
  // connected and counts as success; a failure does not stop the loop, and the first one is
  // reported.
  for (int k = 0; k < 2; ++k) {
    if (!input && k >= static_cast<int>(found.size())) break;
    const std::string& peer = found[std::min<std::size_t>(static_cast<std::size_t>(k), found.size() - 1)];
    const char* own = jack_port_name(s.ports[k]);
    const int err = input ? jack_connect(client_, peer.c_str(), own) : jack_connect(client_, own, peer.c_str());
    if (err != 0 && err != EEXIST && failed.empty())
      failed = "cannot connect " + peer + (input ? " to " : " from ") + own;
  }
  return failed;
}

void JackLink::runCycles(CycleBody body, void* user) {
  if (body) {
    // The user pointer goes first: the release store of the body, paired with the acquire load in
    // Process, makes it visible to a cycle that sees the body.
    cycleUser_.store(user, std::memory_order_relaxed);
    cycleBody_.store(body, std::memory_order_release);
    return;
  }
  cycleBody_.store(nullptr, std::memory_order_release);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (cycleBusy_.load() && !gone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int JackLink::Process(std::uint32_t frames, void* arg) {
  auto* self = static_cast<JackLink*>(arg);
  // Raised before the body is loaded, because runCycles clears the body first and then waits for
  // this flag to fall.
  self->cycleBusy_.store(true);
  if (CycleBody body = self->cycleBody_.load(std::memory_order_acquire)) {
    // A cycle that does not begin where the last ended: the server went on without us
    // (while the graph changed, say). Ours to say only when we were away for long too:
    // the process stopped, or a cycle of ours ran on past its period.
    const std::uint32_t start = jack_last_frame_time(self->client_);
    const auto now = std::chrono::steady_clock::now();
    if (self->cycled_) {
      // The signed 32-bit difference stays right when the frame counter wraps, and a start that
      // lies behind adds nothing. With 256 frames from 1000 the next start is 1256; a start at
      // 1512 counts 256 missed.
      if (start != self->nextFrame_ && static_cast<std::int32_t>(start - self->nextFrame_) > 0)
        self->missedFrames_.fetch_add(static_cast<std::int32_t>(start - self->nextFrame_), std::memory_order_relaxed);
      // For 256 frames at 48000 Hz this allows 16 ms + 10 ms = 26 ms between the starts of two
      // cycles.
      const auto expected = std::chrono::duration<double>(3.0 * frames / self->rate_) + std::chrono::milliseconds(10);
      if (now - self->lastCycle_ > expected) self->lateCycles_.fetch_add(1, std::memory_order_relaxed);
    }
    self->cycled_ = true;
    self->lastCycle_ = now;
    self->nextFrame_ = start + frames;
    float* ports[4] = {};
    for (int k = 0; k < 2; ++k)
      for (int c = 0; c < 2; ++c)
        if (self->sides_[k].side)
          ports[2 * k + c] = static_cast<float*>(jack_port_get_buffer(self->sides_[k].ports[c], frames));
    // The body works on JACK's own buffers, in the order input 0, input 1, output 0, output 1,
    // with null for a half not attached. It must fill the outputs itself: the sides and their
    // silence below are skipped.
    body(self->cycleUser_.load(std::memory_order_relaxed), ports[0], ports[1], ports[2], ports[3], frames);
    // Our own part only: a cycle the server began late (another client was slow) is not ours.
    if (std::chrono::steady_clock::now() - now >
        std::chrono::duration<double>(static_cast<double>(frames) / self->rate_))
      self->lateCycles_.fetch_add(1, std::memory_order_relaxed);
    self->cycleBusy_.store(false);
    return 0;
  }
  self->cycleBusy_.store(false);
  float* scratch = self->scratch_.data();
  for (int k = 0; k < 2; ++k) {
    SideState& s = self->sides_[k];
    if (!s.side) continue;
    const bool input = k == 0;
    float* a = static_cast<float*>(jack_port_get_buffer(s.ports[0], frames));
    float* b = static_cast<float*>(jack_port_get_buffer(s.ports[1], frames));
    // Busy is raised before running is read, and stop does the reverse, so either this cycle sees
    // the stop or stop sees the cycle and waits.
    self->busy_[k].store(true);
    if (!s.running.load()) {
      self->busy_[k].store(false);
      if (!input) {
        // A stopped output must still be written, or whatever the port's buffer holds would be
        // played.
        std::fill(a, a + frames, 0.0f);
        std::fill(b, b + frames, 0.0f);
      }
      continue;
    }
    // A cycle of 20000 frames goes over as 8192, 8192 and 3616, so the side may be called several
    // times in one cycle.
    for (std::uint32_t done = 0; done < frames;) {
      const std::uint32_t n = std::min(kScratchFrames, frames - done);
      if (input) {
        for (std::uint32_t i = 0; i < n; ++i) {
          scratch[2 * i] = a[done + i];
          scratch[2 * i + 1] = b[done + i];
        }
        s.side(s.user, scratch, nullptr, n);
      } else {
        s.side(s.user, nullptr, scratch, n);
        for (std::uint32_t i = 0; i < n; ++i) {
          a[done + i] = scratch[2 * i];
          b[done + i] = scratch[2 * i + 1];
        }
      }
      done += n;
    }
    self->busy_[k].store(false);
  }
  return 0;
}

int JackLink::BufferSize(std::uint32_t frames, void* arg) {
  auto* self = static_cast<JackLink*>(arg);
  // Only a real change is counted: a repeat of the size stored by Connect adds nothing.
  if (self->bufferSize_.exchange(frames) != frames) self->bufferChanges_.fetch_add(1);
  return 0;
}

int JackLink::Xrun(void* arg) {
  static_cast<JackLink*>(arg)->xruns_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void JackLink::Shutdown(jack_status_t, const char*, void* arg) {
  // Only sets the flag, which ends the waits in stop and runCycles early.
  static_cast<JackLink*>(arg)->gone_.store(true, std::memory_order_release);
}

}  // namespace adapters
