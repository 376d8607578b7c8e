#include "adapters/live/live_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace adapters {

namespace {

// Beside the program's own file.
std::string ModulePath() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "echotaps-live.so";
  std::string path(exe, static_cast<std::size_t>(n));
  // A program file replaced while it runs still names its old place.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  const std::size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/echotaps-live.so";
}

}  // namespace

const LiveApi& Live() {
  static std::once_flag once;
  static const LiveApi* api = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const std::string path = ModulePath();
    // Never closed: its threads and the audio libraries' live as long as the process.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = dlerror();
      failure = why ? why : ("cannot load " + path);
      return;
    }
    const auto entry = reinterpret_cast<LiveApiEntry>(dlsym(module, kLiveApiSymbol));
    api = entry ? entry(kLiveApiVersion, sizeof(LiveApi)) : nullptr;
    if (!api) failure = path + " is not this program's live module";
  });
  if (!api) throw std::runtime_error("live audio and MIDI are not available: " + failure);
  return *api;
}

}  // namespace adapters
