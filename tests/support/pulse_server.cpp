#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool CanConnect(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

void Reap(pid_t pid, bool group = false) {
  const pid_t target = group ? -pid : pid;
  kill(target, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      if (group) kill(target, SIGKILL);  // what is left of the group
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(target, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int Pactl(const std::string& address, const std::string& args) {
  return std::system(("PULSE_SERVER='" + address + "' pactl " + args + " >/dev/null 2>&1").c_str());
}

}  // namespace

bool PulseServer::Installed(Kind kind) {
  const bool tools = OnPath("pacat") && OnPath("parec");
  if (kind == Kind::PulseAudio) return tools && OnPath("pulseaudio");
  return tools && OnPath("pactl") && OnPath("pipewire") && OnPath("wireplumber") && OnPath("pipewire-pulse") &&
         OnPath("dbus-run-session");
}

PulseServer::PulseServer(int rate, Kind kind) {
  // Short: the socket's path must fit a sockaddr_un.
  char dirTemplate[] = "/tmp/echotaps-pulse-XXXXXX";
  if (!mkdtemp(dirTemplate)) throw std::runtime_error("cannot make a folder for the PulseAudio server");
  dir_ = dirTemplate;
  // pipewire-pulse puts its socket in PULSE_RUNTIME_PATH, set below.
  const std::string socketPath = kind == Kind::PulseAudio ? dir_ + "/native" : dir_ + "/runtime/native";
  address_ = "unix:" + socketPath;
  const std::string r = std::to_string(rate);
  {
    std::ofstream script(dir_ + "/server.pa");
    script << "load-module module-null-sink sink_name=line_in_feed rate=" << r << "\n"
           << "load-module module-null-sink sink_name=line_out rate=" << r << "\n"
           << "set-default-source line_in_feed.monitor\n"
           << "set-default-sink line_out\n"
           // Last, so that a client that can connect finds the sinks in place.
           << "load-module module-native-protocol-unix socket=" << socketPath << " auth-anonymous=1\n";
  }
  setenv("PULSE_SERVER", address_.c_str(), 1);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    // A server whose test was killed must not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // Everything the server keeps goes into the private folder; as root it then runs
    // as a per-user server all the same (with a warning, to /dev/null).
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ + "/runtime").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ + "/state").c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (kind == Kind::PipeWire) {
      // WirePlumber wants a session bus: one of its own, ended with the group.
      setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
      setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c",
             "pipewire & sleep 0.3; wireplumber & pipewire-pulse & wait", static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string scriptPath = dir_ + "/server.pa";
    execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
           "--use-pid-file=no", "--disallow-exit", "--realtime=no", "--high-priority=no", "-F", scriptPath.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid_, pid_);
  std::error_code ec;
  const char* what = kind == Kind::PulseAudio ? "pulseaudio" : "pipewire";
  for (int i = 0; i < 200; ++i) {
    if (CanConnect(socketPath)) {
      if (kind == Kind::PulseAudio) return;
      // The same sinks, made through the server's own PulseAudio face; WirePlumber links
      // the streams to them.
      const std::string sink = "load-module module-null-sink rate=" + r + " channels=2 sink_name=";
      if (Pactl(address_, sink + "line_in_feed") == 0 && Pactl(address_, sink + "line_out") == 0 &&
          Pactl(address_, "set-default-source line_in_feed.monitor") == 0 &&
          Pactl(address_, "set-default-sink line_out") == 0)
        return;
      stop();
      std::filesystem::remove_all(dir_, ec);
      throw std::runtime_error("pipewire-pulse did not take the null sinks");
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::filesystem::remove_all(dir_, ec);
      throw std::runtime_error(std::string(what) + " exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  std::filesystem::remove_all(dir_, ec);
  throw std::runtime_error(std::string(what) + " did not come up");
}

void PulseServer::stop() {
  if (pid_ > 0) Reap(pid_, true);
  pid_ = -1;
}

PulseServer::~PulseServer() {
  stop();
  unsetenv("PULSE_SERVER");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Child::Child(const std::vector<std::string>& argv, const std::string& stdoutPath) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> copies(argv);
    std::vector<char*> args;
    for (auto& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::stop() {
  if (pid_ <= 0) return;
  Reap(pid_);
  pid_ = -1;
}

std::vector<float> ReadRawFloats(const std::string& path, int channels, int channel) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> all;
  float buf[4096];
  while (in.read(reinterpret_cast<char*>(buf), sizeof(buf)) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount()) / sizeof(float);
    all.insert(all.end(), buf, buf + n);
  }
  std::vector<float> one;
  for (std::size_t i = static_cast<std::size_t>(channel); i < all.size(); i += static_cast<std::size_t>(channels))
    one.push_back(all[i]);
  return one;
}

}  // namespace testsupport
