#include "support/jack_probe.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

std::string WithoutServerXruns(const std::string& err) {
  std::string kept;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
    const std::string line = err.substr(at, end - at);
    if (line.find(" JACK xrun") == std::string::npos) kept += line;
    at = end;
  }
  return kept;
}

namespace {

void Quiet(const char*) {}

// The last lines of the server's messages, after its banner ("Too many servers
// already active / Failed to open server").
std::string LastLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  std::string last;
  for (std::size_t i = lines.size() > 2 ? lines.size() - 2 : 0; i < lines.size(); ++i)
    last += (last.empty() ? "" : " / ") + lines[i];
  return last;
}

jack_client_t* OpenClient(const std::string& name) {
  jack_status_t status{};
  return jack_client_open(name.c_str(), JackNoStartServer, &status);
}

}  // namespace

bool JackServer::Installed() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/jackd").c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

JackServer::JackServer(int rate, int period, int captures) {
  static int serial = 0;
  name_ = "echotaps-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  jack_set_error_function(&Quiet);
  jack_set_info_function(&Quiet);
  const std::string r = std::to_string(rate), p = std::to_string(period), c = std::to_string(captures);
  // The server's own words, for the message when it does not come up.
  char logTemplate[] = "/tmp/echotaps-jackd-XXXXXX";
  const int log = mkstemp(logTemplate);
  if (log < 0) throw std::runtime_error("cannot make a file for jackd's messages");
  log_ = logTemplate;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(log);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // A server whose test was killed must not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    std::freopen("/dev/null", "w", stdout);
    dup2(log, 2);
    execlp("jackd", "jackd", "--no-realtime", "-n", name_.c_str(), "-d", "dummy", "-r", r.c_str(), "-p", p.c_str(),
           "-C", c.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(log);
  // Up once a client can connect.
  for (int i = 0; i < 100; ++i) {
    if (jack_client_t* c = OpenClient("echotaps-test-probe")) {
      jack_client_close(c);
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string why = LastLines(log_);
      unlink(log_.c_str());
      throw std::runtime_error("jackd exited at start" + (why.empty() ? "" : ": " + why));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string why = LastLines(log_);
  Stop();
  throw std::runtime_error("jackd did not come up" + (why.empty() ? "" : ": " + why));
}

JackServer::~JackServer() { Stop(); }

void JackServer::Stop() {
  if (!log_.empty()) unlink(log_.c_str());
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

JackProbe::JackProbe(const std::string& name, double maxSeconds) {
  client_ = OpenClient(name);
  if (!client_) throw std::runtime_error("cannot open a JACK client");
  out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  in_[0] = jack_port_register(client_, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  in_[1] = jack_port_register(client_, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (!out_ || !in_[0] || !in_[1]) throw std::runtime_error("cannot register JACK ports");
  const auto frames = static_cast<std::size_t>(maxSeconds * rate());
  rec_[0].reserve(frames);
  rec_[1].reserve(frames);
  jack_set_process_callback(client_, &JackProbe::Process, this);
  jack_set_xrun_callback(client_, &JackProbe::Xrun, this);
  jack_set_client_registration_callback(client_, &JackProbe::Client, this);
  jack_on_shutdown(client_, [](void* self) { static_cast<JackProbe*>(self)->serverGone_.store(true); }, this);
  if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate the JACK client");
}

JackProbe::~JackProbe() {
  if (!client_) return;
  if (!serverGone_.load()) jack_deactivate(client_);
  jack_client_close(client_);
}

int JackProbe::rate() const { return static_cast<int>(jack_get_sample_rate(client_)); }
int JackProbe::period() const { return static_cast<int>(jack_get_buffer_size(client_)); }
std::string JackProbe::port(const char* shortName) const {
  return std::string(jack_get_client_name(client_)) + ":" + shortName;
}

std::vector<std::string> JackProbe::ports(const std::string& prefix) const {
  std::vector<std::string> list;
  const char** names = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
  for (const char** n = names; n && *n; ++n)
    if (std::string(*n).rfind(prefix, 0) == 0) list.emplace_back(*n);
  if (names) jack_free(names);
  return list;
}

bool JackProbe::waitConnected(const std::string& port, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (jack_port_t* p = jack_port_by_name(client_, port.c_str())) {
      if (jack_port_connected(p) > 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void JackProbe::disconnectAll(const std::string& port) {
  jack_port_t* p = jack_port_by_name(client_, port.c_str());
  if (!p) return;
  const char** peers = jack_port_get_all_connections(client_, p);
  for (const char** n = peers; n && *n; ++n) {
    if (jack_port_flags(p) & JackPortIsOutput)
      jack_disconnect(client_, port.c_str(), *n);
    else
      jack_disconnect(client_, *n, port.c_str());
  }
  if (peers) jack_free(peers);
}

std::vector<std::string> JackProbe::connections(const std::string& port) const {
  std::vector<std::string> list;
  jack_port_t* p = jack_port_by_name(client_, port.c_str());
  if (!p) return list;
  const char** peers = jack_port_get_all_connections(client_, p);
  for (const char** n = peers; n && *n; ++n) list.emplace_back(*n);
  if (peers) jack_free(peers);
  std::sort(list.begin(), list.end());
  return list;
}

void JackProbe::connect(const std::string& from, const std::string& to) {
  if (jack_connect(client_, from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("cannot connect " + from + " to " + to);
}

void JackProbe::start(std::vector<float> signal) {
  signal_ = std::move(signal);
  running_.store(true, std::memory_order_release);
}

std::vector<float> JackProbe::recorded(int input) const {
  const auto n = static_cast<std::size_t>(done_.load(std::memory_order_acquire));
  return std::vector<float>(rec_[input].data(), rec_[input].data() + n);
}

// On JACK's notification thread, not the process thread: it may take a lock.
void JackProbe::Client(const char* name, int registered, void* arg) {
  auto* self = static_cast<JackProbe*>(arg);
  if (!registered || !name) return;
  std::lock_guard<std::mutex> lock(self->clientsMutex_);
  self->clients_.emplace_back(name);
}

std::vector<std::string> JackProbe::clientsSeen() const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  return clients_;
}

int JackProbe::Xrun(void* arg) {
  auto* self = static_cast<JackProbe*>(arg);
  if (self->running_.load(std::memory_order_acquire)) self->xruns_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int JackProbe::Process(jack_nframes_t frames, void* arg) {
  auto* self = static_cast<JackProbe*>(arg);
  if (self->late_.load(std::memory_order_relaxed)) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration<double>(2.0 * frames / jack_get_sample_rate(self->client_));
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  auto* out = static_cast<float*>(jack_port_get_buffer(self->out_, frames));
  const float* in[2] = {static_cast<const float*>(jack_port_get_buffer(self->in_[0], frames)),
                        static_cast<const float*>(jack_port_get_buffer(self->in_[1], frames))};
  if (!self->running_.load(std::memory_order_acquire)) {
    std::fill(out, out + frames, 0.0f);
    return 0;
  }
  const auto at = static_cast<std::size_t>(self->done_.load(std::memory_order_relaxed));
  for (jack_nframes_t i = 0; i < frames; ++i) out[i] = at + i < self->signal_.size() ? self->signal_[at + i] : 0.0f;
  // Recording stops where the room reserved for it ends: nothing allocates here.
  const std::size_t room = self->rec_[0].capacity() - at;
  const std::size_t n = std::min<std::size_t>(frames, room);
  for (int c = 0; c < 2; ++c) self->rec_[c].insert(self->rec_[c].end(), in[c], in[c] + n);
  self->done_.store(static_cast<std::int64_t>(at + n), std::memory_order_release);
  return 0;
}

}  // namespace testsupport
