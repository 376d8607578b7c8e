#include "adapters/live/midi_keys.h"

#include <RtMidi.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/live/live_jack.h"
#include "adapters/live/live_ring.h"
#include "adapters/live/quiet_stderr.h"

namespace adapters {

namespace {

bool Contains(const std::string& text, const std::string& part) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

// RtMidi's input on JACK when a server runs, else on ALSA. RtMidi reports
// through a callback: what it says while opening is kept for the message.
class MidiPort {
 public:
  MidiPort() {
    HushJack();
    {
      QuietStderr quiet;
      try {
        in_ = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, kMidiJackClient, 256);
        in_->setErrorCallback(&MidiPort::OnError, this);
        in_->getPortCount();  // says "JACK server not running?" through the callback when none runs
      } catch (const RtMidiError&) {
        failed_ = true;
      }
      if (!failed_) {
        jack_ = true;
        complaintsAtOpen_ = JackComplaints();
        return;
      }
      in_.reset();
      failed_ = false;
      try {
        in_ = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, "echotaps", 256);
      } catch (const RtMidiError& e) {
        in_.reset();
        error_ = e.getMessage();
      }
    }
    if (!in_)
      throw std::runtime_error("no MIDI system: no JACK server runs, and the ALSA sequencer cannot be opened (" +
                               error_ + ")");
    in_->setErrorCallback(&MidiPort::OnError, this);
  }
  ~MidiPort() { close(); }
  MidiPort(const MidiPort&) = delete;
  MidiPort& operator=(const MidiPort&) = delete;

  bool jack() const { return jack_; }
  // On JACK: libjack has complained since the port opened, which it does when its server goes.
  bool serverGone() const { return jack_ && JackComplaints() > complaintsAtOpen_; }
  RtMidiIn& in() { return *in_; }

  // The MIDI sources by RtMidi's port number (a name is empty when its port went while asked).
  std::vector<std::string> sources() {
    std::vector<std::string> names;
    const unsigned n = in_->getPortCount();
    for (unsigned i = 0; i < n; ++i) names.push_back(in_->getPortName(i));
    return names;
  }

  // Runs f while RtMidi's reports are collected; throws with the first one.
  template <typename F>
  void check(const std::string& what, F f) {
    failed_ = false;
    error_.clear();
    opening_ = true;
    f();
    opening_ = false;
    if (failed_) throw std::runtime_error(what + ": " + error_);
  }

  void close() {
    if (!in_) return;
    QuietStderr quiet;
    in_->closePort();
    in_.reset();
  }

 private:
  static void OnError(RtMidiError::Type, const std::string& text, void* self) {
    auto* port = static_cast<MidiPort*>(self);
    // Reports count only while opening; later ones (a port looked up just as it went) are left be.
    if (!port->opening_.load()) return;
    if (!port->failed_) port->error_ = text;
    port->failed_ = true;
  }

  std::unique_ptr<RtMidiIn> in_;
  bool jack_ = false;
  std::int64_t complaintsAtOpen_ = 0;
  bool failed_ = false;
  std::atomic<bool> opening_{true};
  std::string error_;
};

struct Message {
  std::uint8_t bytes[3];
  std::uint8_t size;
};

class MidiKeys final : public machine::KeySource {
 public:
  MidiKeys(const std::string& source, MidiMap map, std::FILE* err) : map_(std::move(map)), err_(err) {
    port_ = std::make_unique<MidiPort>();
    RtMidiIn& in = port_->in();
    in.ignoreTypes(true, true, true);
    in.setCallback(&MidiKeys::OnMessage, this);
    if (source.empty()) {
      QuietStderr quiet;
      port_->check(std::string("cannot open the MIDI port ") + kMidiPort, [&] { in.openVirtualPort(kMidiPort); });
      return;
    }
    const std::vector<std::string> names = port_->sources();
    for (unsigned i = 0; i < names.size(); ++i) {
      if (names[i].empty() || !Contains(names[i], source) || names[i].rfind(kMidiJackClient, 0) == 0) continue;
      sourceName_ = names[i];
      {
        QuietStderr quiet;
        port_->check("cannot connect to the MIDI input '" + sourceName_ + "'", [&] { in.openPort(i, kMidiPort); });
      }
      watcher_ = std::thread([this] { watch(); });
      return;
    }
    throw std::runtime_error("no MIDI input matches '" + source + "' (ECHOTAPS_MIDI=list shows the MIDI inputs)");
  }

  ~MidiKeys() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    port_->close();  // no callback runs after this
  }

  void collect(machine::CardTime, std::deque<std::uint8_t>& out) override {
    Message m[32];
    while (const std::size_t n = ring_.pop(m, 32)) {
      for (std::size_t k = 0; k < n; ++k)
        if (const auto* keys = map_.keysFor(m[k].bytes, m[k].size)) out.insert(out.end(), keys->begin(), keys->end());
    }
    if (!reported_ && port_->serverGone()) {
      reported_ = true;
      gone_.store(true, std::memory_order_release);
      std::fprintf(err_, "ECHOTAPS_MIDI: the JACK server has gone; going on without MIDI keys\n");
      std::fflush(err_);
    }
    if (gone_.load(std::memory_order_acquire) && !reported_) {
      reported_ = true;
      std::fprintf(err_, "ECHOTAPS_MIDI: the MIDI input '%s' has gone; going on without it\n", sourceName_.c_str());
      std::fflush(err_);
    }
  }
  // Never: a port that has gone is quiet, not the end of the keyboard (the run goes on).
  bool exhausted(machine::CardTime) const override { return false; }
  bool interactive() const override { return true; }

 private:
  // On RtMidi's thread: nothing here blocks or allocates.
  static void OnMessage(double, std::vector<unsigned char>* message, void* self) {
    auto* keys = static_cast<MidiKeys*>(self);
    if (!message || message->empty() || message->size() > 3 || keys->gone_.load(std::memory_order_relaxed)) return;
    Message m{{0, 0, 0}, static_cast<std::uint8_t>(message->size())};
    for (std::size_t i = 0; i < message->size(); ++i) m.bytes[i] = (*message)[i];
    keys->ring_.push(&m, 1);  // a full ring drops the message: a burst far beyond any foot
  }

  // The connected source is looked for now and then; once it is not there it has gone.
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; });
      if (stop_) break;
      lock.unlock();
      bool present = false;
      for (const std::string& name : port_->sources()) present = present || name == sourceName_;
      lock.lock();
      if (!present) {
        gone_.store(true, std::memory_order_release);
        break;
      }
    }
  }

  MidiMap map_;
  std::FILE* err_;
  SpscRing<Message> ring_{256};
  std::unique_ptr<MidiPort> port_;
  std::string sourceName_;
  std::atomic<bool> gone_{false};
  bool reported_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<machine::KeySource> OpenMidiKeys(const std::string& source, MidiMap map, std::FILE* err) {
  return std::make_unique<MidiKeys>(source, std::move(map), err);
}

int ListMidiInputs(std::FILE* out, std::FILE* err) {
  std::unique_ptr<MidiPort> port;
  std::vector<std::string> names;
  try {
    port = std::make_unique<MidiPort>();
    QuietStderr quiet;
    names = port->sources();
  } catch (const std::exception& e) {
    std::fprintf(err, "ECHOTAPS_MIDI: %s\n", e.what());
    return 3;
  }
  std::size_t shown = 0;
  for (const std::string& name : names)
    if (!name.empty()) std::fprintf(out, "%3zu  %-50s  %s\n", shown++, name.c_str(), port->jack() ? "JACK" : "ALSA");
  if (shown == 0) std::fprintf(err, "no MIDI inputs (%s)\n", port->jack() ? "JACK" : "ALSA");
  std::fflush(out);
  return 0;
}

}  // namespace adapters
