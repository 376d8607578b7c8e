// What a host loads: the plug-in's descriptor, each instance on an engine of
// its own. The program is plain globals, so two instances in one process need
// two copies of it: the first takes the bundle's engine, each one beside it a
// private copy of that file (loaded, then unlinked), since a file already
// loaded is not loaded again.
#include <dlfcn.h>
#include <fcntl.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lv2/plugin_uris.h"

namespace {

constexpr const char* kEngineFile = "echotaps-engine.so";

struct Engine {
  void* library = nullptr;
  const LV2_Descriptor* descriptor = nullptr;
  bool inUse = false;
};

std::mutex enginesLock;  // instantiate and cleanup only, never a cycle
// Kept loaded for the next instance (the program's globals start afresh with
// it), and to the process's end: what the program holds in its globals stays theirs.
struct Engines {
  std::vector<Engine*> all;
  ~Engines() {
    for (Engine* e : all) delete e;
  }
} engines;

bool CopyFile(const std::string& from, int to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  bool ok = fstat(in, &st) == 0;
  off_t offset = 0;
  while (ok && offset < st.st_size) ok = sendfile(to, in, &offset, static_cast<std::size_t>(st.st_size - offset)) > 0;
  close(in);
  return ok;
}

Engine* TakeEngine(const std::string& bundle) {
  std::lock_guard<std::mutex> hold(enginesLock);
  for (Engine* e : engines.all)
    if (!e->inUse) return e->inUse = true, e;
  std::string path = bundle + kEngineFile;
  std::string copy;
  if (!engines.all.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    copy = std::string(tmp && *tmp ? tmp : "/tmp") + "/echotaps-engine-XXXXXX.so";
    const int fd = mkstemps(copy.data(), 3);
    if (fd < 0) return nullptr;
    const bool copied = CopyFile(path, fd);
    close(fd);
    if (!copied) {
      unlink(copy.c_str());
      return nullptr;
    }
    path = copy;
  }
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!copy.empty()) unlink(copy.c_str());
  if (!library) {
    std::fprintf(stderr, "echotaps: %s\n", dlerror());
    return nullptr;
  }
  using Entry = const LV2_Descriptor* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(library, "echotaps_lv2_engine"));
  if (!entry) {
    dlclose(library);
    return nullptr;
  }
  auto* e = new Engine{library, entry(), true};
  engines.all.push_back(e);
  return e;
}

void GiveBack(Engine* e) {
  std::lock_guard<std::mutex> hold(enginesLock);
  e->inUse = false;
}

struct Instance {
  Engine* engine;
  LV2_Handle inner;
};

const LV2_Descriptor* Inner(LV2_Handle h) { return static_cast<Instance*>(h)->engine->descriptor; }
LV2_Handle Handle(LV2_Handle h) { return static_cast<Instance*>(h)->inner; }

LV2_Handle Instantiate(const LV2_Descriptor* d, double rate, const char* bundle, const LV2_Feature* const* features) {
  Engine* e = TakeEngine(bundle ? bundle : "");
  if (!e) return nullptr;
  LV2_Handle inner = e->descriptor->instantiate(d, rate, bundle, features);
  if (!inner) {
    GiveBack(e);
    return nullptr;
  }
  return new Instance{e, inner};
}
void Connect(LV2_Handle h, std::uint32_t port, void* data) { Inner(h)->connect_port(Handle(h), port, data); }
void Activate(LV2_Handle h) { Inner(h)->activate(Handle(h)); }
void Run(LV2_Handle h, std::uint32_t frames) { Inner(h)->run(Handle(h), frames); }
void Deactivate(LV2_Handle h) { Inner(h)->deactivate(Handle(h)); }
void Cleanup(LV2_Handle h) {
  auto* i = static_cast<Instance*>(h);
  i->engine->descriptor->cleanup(i->inner);
  GiveBack(i->engine);
  delete i;
}

const LV2_State_Interface* InnerState(LV2_Handle h) {
  return static_cast<const LV2_State_Interface*>(Inner(h)->extension_data(LV2_STATE__interface));
}
LV2_State_Status Save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, std::uint32_t flags,
                      const LV2_Feature* const* features) {
  return InnerState(h)->save(Handle(h), store, handle, flags, features);
}
LV2_State_Status Restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                         std::uint32_t flags, const LV2_Feature* const* features) {
  return InnerState(h)->restore(Handle(h), retrieve, handle, flags, features);
}
const LV2_State_Interface kState = {Save, Restore};
const void* ExtensionData(const char* uri) { return std::strcmp(uri, LV2_STATE__interface) ? nullptr : &kState; }

const LV2_Descriptor kDescriptor = {lv2host::kUriPlugin, Instantiate, Connect,      Activate, Run,
                                    Deactivate,          Cleanup,     ExtensionData};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? &kDescriptor : nullptr;
}
