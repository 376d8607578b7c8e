// A host of our own on liblilv: two instances of the plug-in side by side, in
// cycles of random lengths, one given the other's saved state.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/audio_files.h"

namespace {

using namespace testsupport;

struct UridMap {
  std::map<std::string, LV2_URID> ids;
  std::vector<std::string> uris;
  static LV2_URID Map(LV2_URID_Map_Handle h, const char* uri) {
    auto* m = static_cast<UridMap*>(h);
    auto [it, added] = m->ids.emplace(uri, static_cast<LV2_URID>(m->ids.size() + 1));
    if (added) m->uris.push_back(uri);
    return it->second;
  }
  static const char* Unmap(LV2_URID_Unmap_Handle h, LV2_URID id) {
    auto* m = static_cast<UridMap*>(h);
    return id >= 1 && id <= m->uris.size() ? m->uris[id - 1].c_str() : nullptr;
  }
};

// One instance and what its ports are connected to.
struct Instance {
  LilvInstance* instance = nullptr;
  float preset = 0, latency = -1;
  LV2_Atom_Sequence midi{};
  std::vector<float> in[2], out[2];
  std::vector<float> heard[2];

  void connect() {
    lilv_instance_connect_port(instance, 4, &midi);
    lilv_instance_connect_port(instance, 5, &preset);
    lilv_instance_connect_port(instance, 6, &latency);
  }
  void run(const Audio& input, std::size_t at, std::size_t frames, LV2_URID sequence) {
    for (int c = 0; c < 2; ++c) {
      in[c].assign(frames, 0.0f);
      out[c].assign(frames, 0.0f);
      for (std::size_t i = 0; i < frames && at + i < input.frames(); ++i) in[c][i] = input.at(at + i, c);
      lilv_instance_connect_port(instance, static_cast<std::uint32_t>(c), in[c].data());
      lilv_instance_connect_port(instance, static_cast<std::uint32_t>(2 + c), out[c].data());
    }
    midi.atom.size = sizeof(LV2_Atom_Sequence_Body);
    midi.atom.type = sequence;
    lilv_instance_run(instance, static_cast<std::uint32_t>(frames));
    for (int c = 0; c < 2; ++c) heard[c].insert(heard[c].end(), out[c].begin(), out[c].end());
  }
};

// Values for the state's keys, as a session file would give them.
struct GivenState {
  std::map<LV2_URID, std::string> values;
  LV2_URID string;
  static const void* Retrieve(LV2_State_Handle h, std::uint32_t key, std::size_t* size, std::uint32_t* type,
                              std::uint32_t* flags) {
    auto* s = static_cast<GivenState*>(h);
    auto it = s->values.find(key);
    if (it == s->values.end()) return nullptr;
    *size = it->second.size() + 1;
    *type = s->string;
    *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    return it->second.c_str();
  }
};

TEST(LilvHost, StateSavedFromOneInstanceGivesAnotherTheSameOutput) {
  UridMap ids;
  LV2_URID_Map map{&ids, UridMap::Map};
  LV2_URID_Unmap unmap{&ids, UridMap::Unmap};
  LV2_Feature mapFeature{LV2_URID__map, &map}, unmapFeature{LV2_URID__unmap, &unmap};
  const LV2_Feature* features[] = {&mapFeature, &unmapFeature, nullptr};

  LilvWorld* world = lilv_world_new();
  LilvNode* bundle = lilv_new_file_uri(world, nullptr, ECHOTAPS_LV2_BUNDLE);
  lilv_world_load_bundle(world, bundle);
  LilvNode* uri = lilv_new_uri(world, "urn:echotaps:lv2");
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
  ASSERT_NE(plugin, nullptr) << "the bundle holds no plug-in urn:echotaps:lv2";
  EXPECT_EQ(lilv_plugin_get_num_ports(plugin), 7u);

  Instance a, b;
  a.instance = lilv_plugin_instantiate(plugin, 44100, features);
  b.instance = lilv_plugin_instantiate(plugin, 44100, features);
  ASSERT_NE(a.instance, nullptr);
  ASSERT_NE(b.instance, nullptr);
  a.connect(), b.connect();
  lilv_instance_activate(a.instance);
  lilv_instance_activate(b.instance);

  // A session's state given to the first: its own taps in stereo, and a card of its own.
  GivenState given;
  given.string = map.map(map.handle, LV2_ATOM__String);
  given.values[map.map(map.handle, "urn:echotaps:lv2#arguments")] = "-s";
  given.values[map.map(map.handle, "urn:echotaps:lv2#configuration")] =
      "V 0 N +4000 d 3000 b 0\nV 1 N -3000 d 5000 b 15\n";
  given.values[map.map(map.handle, "urn:echotaps:lv2#card")] = "dram=512";
  const auto* state =
      static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(a.instance, LV2_STATE__interface));
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->restore(lilv_instance_get_handle(a.instance), GivenState::Retrieve, &given, 0, features),
            LV2_STATE_SUCCESS);

  // Saved from the first through lilv, restored into the second.
  LilvState* saved = lilv_state_new_from_instance(plugin, a.instance, &map, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, 0, features);
  ASSERT_NE(saved, nullptr);
  lilv_state_restore(saved, b.instance, nullptr, nullptr, 0, features);

  const Audio input = MakeClicks(44100, 2, 1.5, {0.1, 0.6}, 0.6f, 3);
  const LV2_URID sequence = map.map(map.handle, LV2_ATOM__Sequence);
  unsigned seed = 4242;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return std::size_t{1} + (seed >> 16) % 2048;
  };
  // Each in cycles of its own lengths, interleaved in one process.
  std::size_t atA = 0, atB = 0;
  const std::size_t total = input.frames();
  while (atA < total || atB < total) {
    if (atA < total) {
      const std::size_t n = std::min(next(), total - atA);
      a.run(input, atA, n, sequence);
      atA += n;
    }
    if (atB < total) {
      const std::size_t n = std::min(next(), total - atB);
      b.run(input, atB, n, sequence);
      atB += n;
    }
  }
  EXPECT_EQ(a.latency, b.latency);
  EXPECT_GT(a.latency, 0.0f);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(a.heard[c].size(), b.heard[c].size());
    EXPECT_TRUE(a.heard[c] == b.heard[c]) << "channel " << c << " differs";
  }
  // The taps are heard: an echo of the first click 3000 samples at 11025 Hz later, on the left.
  const std::size_t lat = static_cast<std::size_t>(a.latency);
  const std::size_t echo = lat + static_cast<std::size_t>((0.1 + 3000.0 / 11025) * 44100);
  float peak = 0, before = 0;
  for (std::size_t k = echo - 200; k < echo + 400; ++k) peak = std::max(peak, std::fabs(a.heard[0][k]));
  for (std::size_t k = echo - 1500; k < echo - 500; ++k) before = std::max(before, std::fabs(a.heard[0][k]));
  EXPECT_GT(peak, 0.02f) << "no echo where the state's first tap puts it";
  EXPECT_GT(peak, 5 * before) << "no echo where the state's first tap puts it";

  lilv_state_free(saved);
  lilv_instance_deactivate(a.instance);
  lilv_instance_deactivate(b.instance);
  lilv_instance_free(a.instance);
  lilv_instance_free(b.instance);
  lilv_node_free(uri);
  lilv_node_free(bundle);
  lilv_world_free(world);
}

// At the host's rate, whatever it is, the dry signal comes back exactly as late
// as the latency port says: through the low-delay converters by default, the
// exact ones when the state's pc asks for them.
TEST(LilvHost, TheLatencyPortIsTheDryRoundTripAtAnyRate) {
  UridMap ids;
  LV2_URID_Map map{&ids, UridMap::Map};
  LV2_URID_Unmap unmap{&ids, UridMap::Unmap};
  LV2_Feature mapFeature{LV2_URID__map, &map}, unmapFeature{LV2_URID__unmap, &unmap};
  const LV2_Feature* features[] = {&mapFeature, &unmapFeature, nullptr};
  LilvWorld* world = lilv_world_new();
  LilvNode* bundle = lilv_new_file_uri(world, nullptr, ECHOTAPS_LV2_BUNDLE);
  lilv_world_load_bundle(world, bundle);
  LilvNode* uri = lilv_new_uri(world, "urn:echotaps:lv2");
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
  ASSERT_NE(plugin, nullptr);
  const LV2_URID sequence = map.map(map.handle, LV2_ATOM__Sequence);

  const struct {
    int rate;
    const char* pc;  // the state's; empty: none given
    float atMost;    // the latency port, at most
  } cases[] = {
      {44100, "", 44},  // a millisecond
      {48000, "", 48},
      {96000, "", 96},
      {22050, "", 23},
      {44100, "converters=exact", 3104},
      {48000, "memory=640,converters=exact", 4000},
  };
  // All alive to the end, each on an engine of its own.
  std::vector<Instance> instances(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, pc '" + c.pc + "'");
    Instance& a = instances[i];
    a.instance = lilv_plugin_instantiate(plugin, c.rate, features);
    ASSERT_NE(a.instance, nullptr);
    a.connect();
    lilv_instance_activate(a.instance);
    if (*c.pc) {
      GivenState given;
      given.string = map.map(map.handle, LV2_ATOM__String);
      given.values[map.map(map.handle, "urn:echotaps:lv2#pc")] = c.pc;
      const auto* state =
          static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(a.instance, LV2_STATE__interface));
      ASSERT_EQ(state->restore(lilv_instance_get_handle(a.instance), GivenState::Retrieve, &given, 0, features),
                LV2_STATE_SUCCESS);
    }
    const double clickAt = 0.5;
    const Audio input = MakeClicks(c.rate, 2, 1.0, {clickAt}, 0.8f, 1);
    const auto click = static_cast<std::size_t>(clickAt * c.rate);
    unsigned seed = 77;
    for (std::size_t at = 0; at < input.frames();) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 1500, input.frames() - at);
      a.run(input, at, n, sequence);
      at += n;
    }
    EXPECT_GT(a.latency, 0.0f);
    EXPECT_LE(a.latency, c.atMost);
    const auto latency = static_cast<std::size_t>(a.latency);
    std::size_t peak = click;
    for (std::size_t k = click; k < std::min(a.heard[0].size(), click + latency + 200); ++k)
      if (std::fabs(a.heard[0][k]) > std::fabs(a.heard[0][peak])) peak = k;
    EXPECT_GT(std::fabs(a.heard[0][peak]), 0.2f) << "the dry click did not come back";
    EXPECT_NEAR(static_cast<double>(peak - click), static_cast<double>(latency), 1.0);
  }
  for (Instance& a : instances) {
    lilv_instance_deactivate(a.instance);
    lilv_instance_free(a.instance);
  }
  lilv_node_free(uri);
  lilv_node_free(bundle);
  lilv_world_free(world);
}

// A host loads a preset into a running instance, and makes a new instance once
// an old one has gone: each time the program starts afresh, though the one
// before it ran (and the program is plain globals), and is heard.
TEST(LilvHost, ARestoreIntoARunningInstanceAndTheNextInstanceStartAfresh) {
  UridMap ids;
  LV2_URID_Map map{&ids, UridMap::Map};
  LV2_URID_Unmap unmap{&ids, UridMap::Unmap};
  LV2_Feature mapFeature{LV2_URID__map, &map}, unmapFeature{LV2_URID__unmap, &unmap};
  const LV2_Feature* features[] = {&mapFeature, &unmapFeature, nullptr};
  LilvWorld* world = lilv_world_new();
  LilvNode* bundle = lilv_new_file_uri(world, nullptr, ECHOTAPS_LV2_BUNDLE);
  lilv_world_load_bundle(world, bundle);
  LilvNode* uri = lilv_new_uri(world, "urn:echotaps:lv2");
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
  ASSERT_NE(plugin, nullptr);
  const LV2_URID sequence = map.map(map.handle, LV2_ATOM__Sequence);
  const Audio click = MakeClicks(44100, 2, 1.0, {0.1}, 0.6f, 3);
  auto runSecond = [&](Instance& i) {
    i.heard[0].clear(), i.heard[1].clear();
    for (std::size_t at = 0; at < click.frames(); at += 700)
      i.run(click, at, std::min<std::size_t>(700, click.frames() - at), sequence);
  };
  auto peakNear = [](const std::vector<float>& x, std::size_t at) {
    float peak = 0;
    for (std::size_t k = at - 100; k < at + 300 && k < x.size(); ++k) peak = std::max(peak, std::fabs(x[k]));
    return peak;
  };
  const std::size_t dry = static_cast<std::size_t>(0.1 * 44100);
  const std::size_t tap = static_cast<std::size_t>(3000.0 / 11025 * 44100);

  // Stereo, and a card of less memory: the next program must not start from this one's tracks.
  for (const char* card : {"dram=512", ""}) {
    SCOPED_TRACE(std::string("card '") + card + "'");
    Instance a;
    a.instance = lilv_plugin_instantiate(plugin, 44100, features);
    ASSERT_NE(a.instance, nullptr);
    a.connect();
    lilv_instance_activate(a.instance);
    runSecond(a);
    runSecond(a);  // the program well into its run
    GivenState given;
    given.string = map.map(map.handle, LV2_ATOM__String);
    given.values[map.map(map.handle, "urn:echotaps:lv2#arguments")] = "-s";
    given.values[map.map(map.handle, "urn:echotaps:lv2#configuration")] = "V 0 N +4000 d 3000 b 0\n";
    if (*card) given.values[map.map(map.handle, "urn:echotaps:lv2#card")] = card;
    const auto* state =
        static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(a.instance, LV2_STATE__interface));
    ASSERT_EQ(state->restore(lilv_instance_get_handle(a.instance), GivenState::Retrieve, &given, 0, features),
              LV2_STATE_SUCCESS);
    runSecond(a);
    const auto lat = static_cast<std::size_t>(a.latency);
    EXPECT_GT(peakNear(a.heard[0], lat + dry), 0.3f) << "no dry click after the restore";
    EXPECT_GT(peakNear(a.heard[0], lat + dry + tap), 0.02f) << "the restored tap is not heard";
    lilv_instance_free(a.instance);

    Instance b;  // made after the first has gone
    b.instance = lilv_plugin_instantiate(plugin, 44100, features);
    ASSERT_NE(b.instance, nullptr);
    b.connect();
    lilv_instance_activate(b.instance);
    runSecond(b);
    runSecond(b);
    EXPECT_GT(peakNear(b.heard[0], lat + dry), 0.3f) << "the next instance is silent";
    EXPECT_LT(peakNear(b.heard[0], lat + dry + tap), 0.01f) << "the next instance has the first one's tap";
    lilv_instance_free(b.instance);
  }
  lilv_node_free(uri);
  lilv_node_free(bundle);
  lilv_world_free(world);
}

}  // namespace
