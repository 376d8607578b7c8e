// What a host loads: the plug-in's descriptor, each instance on an engine of
// its own. The program is plain globals, so two instances in one process need
// two copies of it: each takes a private copy of the bundle's engine (loaded,
// then unlinked), since a file already loaded is not loaded again. A program that has run leaves its globals as it
// stood (its far heap's blocks, its tracks), and the next program would start
// from them: an engine serves one program. A state restored into an instance
// that has run goes to a fresh instance on a fresh engine, which takes its place.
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
};

std::mutex enginesLock;  // instantiate, restore and cleanup only, never a cycle
// Kept loaded to the process's end, each used once: what the program holds in
// its globals stays theirs.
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
  // Always a copy: a host that unloads this file and loads it again (lilv, when
  // its last instance goes) forgets the engines, and the bundle's own, once
  // loaded, would come back with its globals as its program left them.
  const char* tmp = std::getenv("TMPDIR");
  std::string copy = std::string(tmp && *tmp ? tmp : "/tmp") + "/echotaps-engine-XXXXXX.so";
  const int fd = mkstemps(copy.data(), 3);
  if (fd < 0) return nullptr;
  const bool copied = CopyFile(bundle + kEngineFile, fd);
  close(fd);
  if (!copied) {
    unlink(copy.c_str());
    return nullptr;
  }
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  unlink(copy.c_str());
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
  auto* e = new Engine{library, entry()};
  engines.all.push_back(e);
  return e;
}

// An instance, and what a fresh one in its place needs: how it was made, its
// ports' connections, whether it is active.
struct Instance {
  Engine* engine;
  LV2_Handle inner;
  const LV2_Descriptor* outer;
  double rate;
  std::string bundle;
  std::vector<LV2_Feature> features;  // the host's, whose data lives as long as the instance
  std::vector<void*> ports;
  bool active = false, hasRun = false;

  std::vector<const LV2_Feature*> featureList() const {
    std::vector<const LV2_Feature*> list;
    for (const LV2_Feature& f : features) list.push_back(&f);
    list.push_back(nullptr);
    return list;
  }
};

const LV2_Descriptor* Inner(LV2_Handle h) { return static_cast<Instance*>(h)->engine->descriptor; }
LV2_Handle Handle(LV2_Handle h) { return static_cast<Instance*>(h)->inner; }

LV2_Handle Instantiate(const LV2_Descriptor* d, double rate, const char* bundle, const LV2_Feature* const* features) {
  Engine* e = TakeEngine(bundle ? bundle : "");
  if (!e) return nullptr;
  LV2_Handle inner = e->descriptor->instantiate(d, rate, bundle, features);
  if (!inner) return nullptr;
  auto* i = new Instance{e, inner, d, rate, bundle ? bundle : "", {}, {}};
  for (int k = 0; features && features[k]; ++k) i->features.push_back(*features[k]);
  return i;
}
void Connect(LV2_Handle h, std::uint32_t port, void* data) {
  auto* i = static_cast<Instance*>(h);
  if (port < 64) {
    if (i->ports.size() <= port) i->ports.resize(port + 1, nullptr);
    i->ports[port] = data;
  }
  Inner(h)->connect_port(Handle(h), port, data);
}
void Activate(LV2_Handle h) {
  auto* i = static_cast<Instance*>(h);
  i->active = i->hasRun = true;  // the program starts at activation
  Inner(h)->activate(Handle(h));
}
void Run(LV2_Handle h, std::uint32_t frames) { Inner(h)->run(Handle(h), frames); }
void Deactivate(LV2_Handle h) {
  static_cast<Instance*>(h)->active = false;
  Inner(h)->deactivate(Handle(h));
}
void Cleanup(LV2_Handle h) {
  auto* i = static_cast<Instance*>(h);
  i->engine->descriptor->cleanup(i->inner);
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
  auto* i = static_cast<Instance*>(h);
  if (!i->hasRun) return InnerState(h)->restore(Handle(h), retrieve, handle, flags, features);
  // The state on a fresh instance, made, connected and activated as this one was.
  Engine* e = TakeEngine(i->bundle);
  const std::vector<const LV2_Feature*> made = i->featureList();
  LV2_Handle fresh = e ? e->descriptor->instantiate(i->outer, i->rate, i->bundle.c_str(), made.data()) : nullptr;
  if (!fresh) return LV2_STATE_ERR_UNKNOWN;  // this one goes on as it is
  for (std::uint32_t port = 0; port < i->ports.size(); ++port)
    if (i->ports[port]) e->descriptor->connect_port(fresh, port, i->ports[port]);
  const auto* state = static_cast<const LV2_State_Interface*>(e->descriptor->extension_data(LV2_STATE__interface));
  const LV2_State_Status status = state->restore(fresh, retrieve, handle, flags, features);
  if (i->active) e->descriptor->activate(fresh);
  i->engine->descriptor->cleanup(i->inner);
  i->engine = e;
  i->inner = fresh;
  return status;
}
const LV2_State_Interface kState = {Save, Restore};
const void* ExtensionData(const char* uri) { return std::strcmp(uri, LV2_STATE__interface) ? nullptr : &kState; }

const LV2_Descriptor kDescriptor = {lv2host::kUriPlugin, Instantiate, Connect,      Activate, Run,
                                    Deactivate,          Cleanup,     ExtensionData};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? &kDescriptor : nullptr;
}
