// MIDI keys on a real JACK server (dummy backend): a test client stands in for
// a foot controller and sends into the program's MIDI port.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_files.h"
#include "support/jack_midi.h"
#include "support/jack_probe.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kPeriod = 256;

// The key log's keys, without their times and the heading.
std::vector<std::string> LoggedKeys(const std::string& log) {
  std::vector<std::string> keys;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    keys.push_back(line.substr(line.find(' ') + 1));
  }
  return keys;
}

std::vector<double> LoggedTimes(const std::string& log) {
  std::vector<double> times;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') times.push_back(std::stod(line.substr(0, line.find(' '))));
  return times;
}

class LiveJackMidiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
    server_ = std::make_unique<JackServer>(kRate, kPeriod);
  }
  std::unique_ptr<JackServer> server_;
};

// MIDI from the default map with files on the jacks (card time then follows the
// wall clock): a note mutes the tap (its echoes stop, the dry clicks go on),
// another quits; unmapped messages do nothing. The key log says when each key came.
TEST_F(LiveJackMidiTest, NotesMuteAndQuitAndUnmappedMessagesDoNothing) {
  ScratchDir dir;
  dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");  // one tap, 0.25 s
  dir.write("keys", "40.0 q\n");                      // only if the quit note never comes
  constexpr double kEvery = 0.2;
  std::vector<double> times;
  for (double t = 0.3; t < 30.0; t += kEvery) times.push_back(t);
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, 31.0, times, 0.9f));
  JackMidiSender pedal("pedal");

  RunResult result;
  const auto started = Clock::now();
  std::thread program([&] {
    result = RunEchoTaps(dir.path(), {"-c", "taps.cfg"},
                         {{"ULTRASND", kUltrasnd},
                          {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                          {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                          {"ECHOTAPS_MIDI", "device"},
                          {"ECHOTAPS_KEYS", dir.file("keys")},
                          {"ECHOTAPS_KEYLOG", dir.file("keys.log")}});
  });
  const std::string midiIn = pedal.waitInput("echotaps-midi:midi_in", 10s);
  if (!midiIn.empty()) {
    pedal.connectTo(midiIn);
    std::this_thread::sleep_for(1500ms);
    for (const std::vector<std::uint8_t>& m : std::vector<std::vector<std::uint8_t>>{
             {0x90, 61, 100},  // a note the map leaves alone
             {0x80, 64, 64},   // note-off and note-on with velocity 0 of the mute note
             {0x90, 64, 0},
             {0xB0, 82, 0},   // the mute switch released
             {0xB0, 7, 127},  // a controller the map leaves alone
             {0xC0, 100},     // a program the map leaves alone
             {0xE0, 0, 64},   // pitch bend
             {0xD0, 50}})     // channel pressure
      pedal.send(m);
    std::this_thread::sleep_for(1500ms);
    pedal.send({0x90, 64, 100});  // m: mute
    std::this_thread::sleep_for(2000ms);
    pedal.send({0x99, 72, 1});  // q, on channel 10 with the softest touch
  }
  program.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_FALSE(midiIn.empty()) << "the program's MIDI port never came up\n" << result.out << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(WithoutServerXruns(result.err), "");
  EXPECT_LT(seconds, 30.0) << "the quit note ended the run, not the script";
  EXPECT_NE(result.out.find("Thanks for using EchoTaps!"), std::string::npos) << result.out;
  const std::string log = dir.read("keys.log");
  ASSERT_EQ(LoggedKeys(log), (std::vector<std::string>{"m", "q"})) << log;
  const double mutedAt = LoggedTimes(log).at(0), quitAt = LoggedTimes(log).at(1);

  const Audio out = ReadAudio(dir.file("out.wav"));
  const double ends = static_cast<double>(out.frames()) / out.rate;
  EXPECT_TRUE(ends > quitAt && ends < quitAt + 2.5) << "the output ends with the quit at " << quitAt << ": " << ends;
  int before = 0, after = 0;
  for (double t : times) {
    if (t + 0.5 > quitAt) break;
    SCOPED_TRACE("click at " + std::to_string(t) + " s");
    EXPECT_GT(std::fabs(FindPeak(out, 0, t, t + 0.01).value), 0.5f) << "dry click missing";
    const double echo = std::fabs(FindPeak(out, 0, t + 0.24, t + 0.27).value);
    if (t + 0.3 < mutedAt) {
      EXPECT_GT(echo, 0.1) << "echo missing before the mute at " << mutedAt;
      ++before;
    } else if (t + 0.2 > mutedAt) {
      EXPECT_LT(echo, 0.01) << "echo heard after the mute at " << mutedAt;
      ++after;
    }
  }
  EXPECT_GT(before, 5);
  EXPECT_GT(after, 5);

  // The key log, played on the virtual clock with the same input: the same performance, byte for byte.
  const auto again = RunEchoTaps(dir.path(), {"-c", "taps.cfg"},
                                 {{"ULTRASND", kUltrasnd},
                                  {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                                  {"ECHOTAPS_LINE_OUT", dir.file("again.wav")},
                                  {"ECHOTAPS_KEYS", dir.file("keys.log")}});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, result.out);
  EXPECT_TRUE(dir.read("again.wav") == dir.read("out.wav")) << "the replay of the MIDI performance differs";
}

// A source named by ECHOTAPS_MIDI=device:NAME is connected to; its keys join
// the script's in one run; when it goes, one line says so and the run goes on.
TEST_F(LiveJackMidiTest, ANamedSourceJoinsTheScriptAndItsGoingIsReportedOnce) {
  ScratchDir dir;
  dir.write("midi.map", "# space lists the voices\nch 2 cc 20 any Space\n");
  dir.write("keys", "6.0 q\n");
  JackMidiSender pedal("pedal");
  RunResult result;
  std::thread program([&] {
    result = RunEchoTaps(dir.path(), {},
                         {{"ULTRASND", kUltrasnd},
                          {"ECHOTAPS_MIDI", "device:PEDAL"},
                          {"ECHOTAPS_MIDI_MAP", dir.file("midi.map")},
                          {"ECHOTAPS_KEYS", dir.file("keys")},
                          {"ECHOTAPS_KEYLOG", dir.file("keys.log")}});
  });
  const bool connected = pedal.waitConnected(10s);
  if (connected) {
    pedal.send({0xB0, 20, 5});  // channel 1: not mapped
    pedal.send({0xB1, 20, 5});  // channel 2: Space
    std::this_thread::sleep_for(500ms);
    pedal.close();
  }
  program.join();
  ASSERT_TRUE(connected) << result.out << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "ECHOTAPS_MIDI: the MIDI input 'pedal:out' has gone; going on without it\n");
  EXPECT_EQ(LoggedKeys(dir.read("keys.log")), (std::vector<std::string>{"Space", "q"})) << dir.read("keys.log");
  EXPECT_NE(result.out.find("Thanks for using EchoTaps!"), std::string::npos) << result.out;
}

TEST_F(LiveJackMidiTest, ListShowsTheSourcesAndANameMatchingNoneIsRefused) {
  JackMidiSender pedal("pedal");
  ScratchDir dir;
  const auto list = RunEchoTaps(dir.path(), {}, {{"ECHOTAPS_MIDI", "list"}});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("pedal:out"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("JACK"), std::string::npos) << list.out;
  EXPECT_EQ(list.err, "");

  const auto none = RunEchoTaps(dir.path(), {}, {{"ULTRASND", kUltrasnd}, {"ECHOTAPS_MIDI", "device:nothing-like-it"}});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err,
            "ECHOTAPS_MIDI: no MIDI input matches 'nothing-like-it' (ECHOTAPS_MIDI=list shows the MIDI inputs)\n");
  EXPECT_EQ(none.out, "");
}

// The take beside a live line out: what the device played, click for click.
TEST_F(LiveJackMidiTest, TheTakeHoldsWhatTheDevicePlays) {
  ScratchDir dir;
  dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");
  const std::vector<double> times = {0.5, 0.8, 1.4, 1.55, 2.3, 2.45, 3.1, 3.9, 4.2, 5.0, 5.6, 6.5};
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, 7.0, times, 0.8f));
  dir.write("keys", "7.5 q\n");
  JackProbe probe("probe", 20.0);
  RunResult result;
  std::thread program([&] {
    result = RunEchoTaps(dir.path(), {"-c", "taps.cfg"},
                         {{"ULTRASND", kUltrasnd},
                          {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                          {"ECHOTAPS_LINE_OUT", "device"},
                          {"ECHOTAPS_TAKE", dir.file("take.wav")},
                          {"ECHOTAPS_KEYS", dir.file("keys")}});
  });
  const bool up = probe.waitConnected("echotaps:out_0", 10s);
  if (up) {
    const auto outs = probe.ports("echotaps:out_");
    for (const auto& p : outs) probe.disconnectAll(p);
    probe.connect(outs.at(0), probe.port("in_1"));
    probe.start({});
  }
  program.join();
  ASSERT_TRUE(up) << result.out << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  // A loaded machine may make the server lose a cycle, which it reports: the output is then
  // a whole period later from there on (and may say it underran), and nothing else may differ.
  const bool serverLate = result.err.find("JACK xrun") != std::string::npos;
  if (serverLate) {
    for (std::size_t at = 0; at < result.err.size();) {
      const std::size_t end = result.err.find('\n', at);
      const std::string line = result.err.substr(at, end - at);
      EXPECT_TRUE(line.find("JACK xrun") != std::string::npos || line.find("underrun") != std::string::npos ||
                  line.find("later, to keep up") != std::string::npos)
          << line;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  } else {
    EXPECT_EQ(result.err, "");
  }

  // The dry clicks in both, where they stand out: the same pattern, one fixed latency apart.
  auto clicks = [](const std::vector<float>& s) {
    std::vector<std::pair<std::size_t, float>> found;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::fabs(s[i]) < 0.5f) continue;
      std::size_t best = i;
      for (std::size_t j = i; j < std::min(s.size(), i + 100); ++j)
        if (std::fabs(s[j]) > std::fabs(s[best])) best = j;
      found.emplace_back(best, s[best]);
      i = best + 2000;
    }
    return found;
  };
  const Audio take = ReadAudio(dir.file("take.wav"));
  ASSERT_EQ(take.rate, 44100);
  std::vector<float> takeLeft(take.frames());
  for (std::size_t i = 0; i < take.frames(); ++i) takeLeft[i] = take.at(i, 0);
  const auto inTake = clicks(takeLeft);
  const auto heard = clicks(probe.recorded(0));
  ASSERT_EQ(inTake.size(), times.size()) << "every dry click is in the take";
  ASSERT_GE(heard.size(), times.size() / 2) << "the device played them";
  const std::size_t skipped = inTake.size() - heard.size();  // played before the probe listened
  const long latency = static_cast<long>(heard[0].first) - static_cast<long>(inTake[skipped].first);
  for (std::size_t k = 0; k < heard.size(); ++k) {
    SCOPED_TRACE("click " + std::to_string(k));
    const long apart = static_cast<long>(heard[k].first) - static_cast<long>(inTake[skipped + k].first);
    if (serverLate) {
      const long cycles = std::lround(static_cast<double>(apart - latency) / kPeriod);
      EXPECT_NEAR(apart, latency + cycles * kPeriod, 1) << "whole server cycles only";
    } else {
      EXPECT_NEAR(apart, latency, 1);
    }
    EXPECT_NEAR(heard[k].second, inTake[skipped + k].second, 0.01f);
  }
}

}  // namespace

namespace {

// The JACK server dies under the program's MIDI port: one line in the program's own
// words (not libjack's), and the run goes on with the other keys to its end.
TEST_F(LiveJackMidiTest, TheServerDyingUnderTheMidiPortGivesOneLineOfOursAndTheRunGoesOn) {
  ScratchDir dir;
  dir.write("keys", "3.0 q\n");
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, 4.0, {0.5}, 0.5f));
  JackMidiSender pedal("pedal");
  RunResult result;
  std::thread program([&] {
    result = RunEchoTaps(dir.path(), {},
                         {{"ULTRASND", kUltrasnd},
                          {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                          {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                          {"ECHOTAPS_MIDI", "device"},
                          {"ECHOTAPS_KEYS", dir.file("keys")}});
  });
  const std::string midiIn = pedal.waitInput("echotaps-midi:midi_in", 10s);
  std::this_thread::sleep_for(500ms);
  server_.reset();
  program.join();
  ASSERT_FALSE(midiIn.empty()) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Thanks for using EchoTaps!"), std::string::npos) << "ran to its quit key";
  EXPECT_EQ(result.err, "ECHOTAPS_MIDI: the JACK server has gone; going on without MIDI keys\n");
}

}  // namespace
