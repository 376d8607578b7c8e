// Random key scripts through the whole program against a model of the keys
// (support/keys_model.h): from a random configuration file, a few dozen keys
// drawn from voice select, volume, mute, mute all, polarity, pan, Insert,
// Delete, delay steps, bind and saves. The console text and every saved file
// must match the model byte for byte, and after every key the voice table and
// the card's voices must be what the model has.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/key_runs.h"
#include "support/keys_model.h"

namespace {

using namespace testsupport;

constexpr double kFirstKey = 0.4;
constexpr double kKeyGap = 0.01;

struct Seed {
  bool stereo;
  unsigned seed;
};

std::vector<std::string> Args(bool stereo, const std::string& config) {
  std::vector<std::string> args{"-c", config};
  if (stereo) args.insert(args.begin(), "-s");
  return args;
}

// Ring size and the delay bounds as the program sets them up, read from a run
// with no keys: the model needs them, and nothing in it decides them.
const ModelLimits& Limits(bool stereo) {
  static ModelLimits cached[2];
  static bool have[2] = {false, false};
  if (!have[stereo]) {
    ScratchDir dir;
    dir.write("none.cfg", "");
    const auto r = RunKeysInProcess(Args(stereo, dir.file("none.cfg")), "0.35 q\n", {0.3});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.snaps[0].taken);
    ModelLimits& l = cached[stereo];
    l.ringSize = static_cast<std::int32_t>(r.snaps[0].ringSize);
    l.absMinDelay = r.snaps[0].absMinDelay;
    l.minSafeDelay = r.snaps[0].minSafeDelay;
    have[stereo] = true;
  }
  return cached[stereo];
}

// Draws from one generator only through plain modulo, so a seed gives the same
// script with every standard library.
class Draw {
 public:
  explicit Draw(unsigned seed) : g_(seed) {}
  int below(int n) { return static_cast<int>(g_() % static_cast<std::uint32_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  std::mt19937 g_;
};

std::int16_t RandomVolume(Draw& d) {
  static const int kEdges[] = {1, -1, 10, -10, 4095, -4095, 4090, -4090, 4000, -4000};
  if (d.chance(25)) return 0;
  const int v = d.chance(30) ? kEdges[d.below(10)] : d.between(-4095, 4095);
  return static_cast<std::int16_t>(v);
}

std::int32_t RandomDelay(Draw& d, const ModelLimits& l) {
  const std::int32_t top = l.ringSize - l.absMinDelay;
  switch (d.below(12)) {
    case 0:
    case 1: return l.absMinDelay + d.between(0, 120);  // a few steps from the lower bound
    case 2:
    case 3: return top - d.between(0, 1200);  // a few steps from the upper one
    case 4: {
      // A file may hold what no key makes: below the bound, negative, past the ring.
      const std::int32_t odd[] = {0, 1, l.absMinDelay - 1, -1, -3000, l.ringSize, l.ringSize + 4321};
      return odd[d.below(7)];
    }
    default: return d.between(500, 6000);
  }
}

std::vector<ModelConfigVoice> RandomConfig(Draw& d, bool stereo, const ModelLimits& l) {
  std::vector<ModelConfigVoice> voices;
  bool named[14] = {};
  const int count = d.between(0, 8);
  for (int i = 0; i < count; ++i) {
    ModelConfigVoice c;
    c.voice = d.below(stereo ? 10 : 8);
    if (named[c.voice]) continue;
    named[c.voice] = true;
    c.counted = d.chance(50);
    c.hasMute = d.chance(85);
    c.hasLevel = d.chance(85);
    c.mute = RandomVolume(d);
    c.level = RandomVolume(d);
    const int force = d.below(3);
    c.inForce = force == 0 ? 'M' : force == 1 ? 'N' : 0;
    c.hasDelay = d.chance(90);
    c.delay = RandomDelay(d, l);
    c.hasBalance = d.chance(60);
    c.balance = static_cast<std::int16_t>(d.chance(30) ? (d.chance(50) ? 0 : 15) : d.between(0, 15));
    voices.push_back(c);
  }
  return voices;
}

// The voice table as the model has it after a key.
struct Table {
  int used = 0, cur = -1;
  ModelVoice voices[14];
};

Table TableOf(const KeysModel& m) {
  Table t;
  t.used = m.voicesUsed();
  t.cur = m.curVoice();
  for (int v = 0; v < 14; ++v) t.voices[v] = m.voice(v);
  return t;
}

struct Step {
  std::string key;   // a key name of the script, or "C" for a save
  std::string text;  // what the model prints for it
  std::string file;  // for a save: its name and what it holds
  std::string saved;
  Table after;
  double snapAt = 0;  // after the key (and a save's name line), before the next
};

// The first field in which the program's table or card differs from the
// model's table, or "". A voice in use that has been started plays its preset
// in force from its track, at its pan; a voice not in use is silent.
std::string TableDifference(const Table& m, const KeySnapshot& s) {
  std::ostringstream o;
  auto field = [&](const char* name, int v, long model, long program) {
    if (model == program) return false;
    o << name;
    if (v >= 0) o << " of voice " << v;
    o << ": model " << model << ", program " << program;
    return true;
  };
  if (field("voices in use", -1, m.used, s.voicesUsed)) return o.str();
  if (m.used > 0 && field("current voice", -1, m.cur, s.curVoice)) return o.str();
  if (m.used == 0 && s.curVoice >= 0) return "a current voice with no voice in use";
  for (int v = 0; v < 14; ++v) {
    const ModelVoice& x = m.voices[v];
    if (field("delay", v, x.delay, s.delay[v]) || field("preset 0", v, x.volume[0], s.volume[v][0]) ||
        field("preset 1", v, x.volume[1], s.volume[v][1]) || field("preset in force", v, x.index, s.volumeIndex[v]) ||
        field("pan", v, x.balance, s.balance[v]) || field("track", v, x.track, s.track[v])) {
      return o.str();
    }
    if (v >= m.used) {
      if (field("card level (not in use)", v, 0, s.card[v].volume)) return o.str();
    } else if (s.voiceOn[v]) {
      if (field("card level", v, std::abs(x.volume[x.index]) << 4, s.card[v].volume) ||
          field("card track", v, x.track, s.cardTrack(v)) || field("card pan", v, x.balance & 15, s.card[v].pan)) {
        return o.str();
      }
    }
  }
  return "";
}

// Drawn with these weights: mute all, Insert and the polarity steps often, as
// what they leave behind for voices not in use shows only once such a voice
// comes in and is stepped.
const char* const kKeys[] = {"PgUp", "PgDn", "PgUp",  "Up",    "Down",       "Ctrl-Up",   "Ctrl-Down", "m",
                             "m",    "m",    "Alt-M", "Alt-M", "Alt-M",      "p",         "p",         "p",
                             "P",    "P",    "<",     ">",     "Ins",        "Ins",       "Ins",       "Ins",
                             "Del",  "Del",  "Right", "Left",  "Ctrl-Right", "Ctrl-Left", "+",         "-",
                             "*",    "/",    "0",     "5",     "9",          "b",         "b",         "Space"};

// Short runs of keys drawn as one: a voice coming in after mute all and then
// stepped is where what mute all left for voices not in use shows.
const std::vector<std::vector<const char*>> kPhrases = {{"Alt-M", "Ins", "p"},     {"Alt-M", "Ins", "P"},
                                                        {"Alt-M", "Ins", "Space"}, {"Ins", "p", "p"},
                                                        {"Alt-M", "Ins", "m"},     {"Del", "Alt-M", "Ins", "p"}};

std::string FirstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ha = static_cast<bool>(std::getline(a, la)), hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return "the same lines, different bytes at the end";
    if (!ha || !hb || la != lb) {
      return "line " + std::to_string(line) + ":\n  model:   " + (ha ? "\"" + la + "\"" : "(end)") +
             "\n  program: " + (hb ? "\"" + lb + "\"" : "(end)");
    }
  }
}

void RunScript(const Seed p) {
  const ModelLimits limits = Limits(p.stereo);
  ASSERT_GT(limits.ringSize, 0);
  Draw d(p.seed);
  ScratchDir dir;
  const std::vector<ModelConfigVoice> config = RandomConfig(d, p.stereo, limits);
  const std::string configText = ModelConfigText(config);
  dir.write("start.cfg", configText);

  KeysModel model(p.stereo, limits);
  std::string want = model.start(config);
  std::vector<Step> steps;
  std::vector<std::string> names;
  const int keys = d.between(24, 48);
  while (static_cast<int>(names.size()) < keys - 1) {
    if (d.chance(6)) {
      names.push_back("C");
    } else if (d.chance(8)) {
      for (const char* k : kPhrases[d.below(static_cast<int>(kPhrases.size()))]) names.push_back(k);
    } else {
      names.push_back(kKeys[d.below(static_cast<int>(std::size(kKeys)))]);
    }
  }
  names.push_back("C");
  for (const std::string& name : names) {
    Step s;
    s.key = name;
    if (name == "C") {
      s.file = dir.file("saved" + std::to_string(steps.size()) + ".cfg");
      s.text = model.save(s.file, &s.saved);
    } else {
      s.text = model.key(name);
    }
    s.after = TableOf(model);
    want += s.text;
    steps.push_back(s);
  }
  want += kKeysEndText;

  std::string script;
  double t = kFirstKey;
  auto line = [&](const std::string& key) {
    char at[32];
    std::snprintf(at, sizeof at, "%.3f ", t);
    script += at + key + "\n";
    t += kKeyGap;
  };
  std::vector<double> snapTimes{kFirstKey - 0.05};
  for (Step& s : steps) {
    line(s.key);
    if (s.key == "C") line("Line " + s.file);
    s.snapAt = t - kKeyGap / 2;
    snapTimes.push_back(s.snapAt);
  }
  t += 0.1;
  line("q");

  const std::string trace = std::string(p.stereo ? "stereo" : "mono") + ", seed " + std::to_string(p.seed) +
                            "\nconfiguration:\n" + configText + "keys:\n" + script;
  SCOPED_TRACE(trace);
  const auto r = RunKeysInProcess(Args(p.stereo, dir.file("start.cfg")), script, snapTimes);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const KeySnapshot& snap : r.snaps) {
    ASSERT_TRUE(snap.taken) << snap.time;
    ASSERT_EQ(snap.minSafeDelay, limits.minSafeDelay) << "the warning mark's bound moved, at " << snap.time;
  }

  EXPECT_TRUE(r.out == want) << "console text, " << FirstDifference(want, r.out) << "\nthe program printed:\n" << r.out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string diff = TableDifference(s.after, r.snaps[i + 1]);
    EXPECT_EQ(diff, "") << "after key " << i + 1 << " (" << s.key << ")";
    if (!diff.empty()) break;
  }
  for (const Step& s : steps) {
    if (s.key != "C") continue;
    const std::string name = s.file.substr(dir.path().size() + 1);
    ASSERT_TRUE(dir.exists(name)) << name;
    const std::string got = dir.read(name);
    EXPECT_TRUE(got == s.saved) << name << ", " << FirstDifference(s.saved, got);
  }
}

// Each row of the table is a block of consecutive seeds, run until the first
// that fails.
constexpr unsigned kSeedsPerRow = 20;

class KeysAgainstModel : public ::testing::TestWithParam<Seed> {};

TEST_P(KeysAgainstModel, TextSavesAndVoicesMatch) {
  for (unsigned i = 0; i < kSeedsPerRow && !HasFailure(); ++i) RunScript({GetParam().stereo, GetParam().seed + i});
}

std::vector<Seed> Rows() {
  std::vector<Seed> rows;
  for (unsigned i = 0; i < 30; ++i) rows.push_back({false, 1 + i * kSeedsPerRow});
  for (unsigned i = 0; i < 30; ++i) rows.push_back({true, 100001 + i * kSeedsPerRow});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Random, KeysAgainstModel, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Seed>& i) {
                           return std::string(i.param.stereo ? "Stereo" : "Mono") + "Seeds" +
                                  std::to_string(i.param.seed) + "To" + std::to_string(i.param.seed + kSeedsPerRow - 1);
                         });

}  // namespace
