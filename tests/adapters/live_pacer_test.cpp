// Card time following the devices, without a device: fake ends stand for the
// audio callbacks' counters.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapters/live/live_pacer.h"
#include "adapters/settings/settings.h"
#include "host/live.h"

namespace {

using namespace machine;
using namespace adapters;
using Clock = std::chrono::steady_clock;

struct FakeEnd : LiveEnd {
  FakeEnd(bool in, double hz, std::string var) : input(in), hz(hz), var(std::move(var)) {}
  bool isInput() const override { return input; }
  double rate() const override { return hz; }
  std::int64_t frames() const override { return count; }
  std::int64_t period() const override { return per; }
  bool periodIsTheServers() const override { return server; }
  std::int64_t hold() const override { return held; }
  void start() override { ++starts; order = ++*ticks; }
  void primeWith(std::int64_t f) override { primed = f; }
  void addSilence(std::int64_t f) override { silence += f; }
  void dropFrames(std::int64_t f) override { dropped += f; }
  std::int64_t underruns() const override { return shorts; }
  std::string clock() const override { return clockName; }
  std::string lost() override { return gone; }
  void report(Clock::time_point, bool final) override { finals += final; }
  void stopCounting() override { counting = false; }
  const std::string& variable() const override { return var; }

  bool input;
  double hz;
  std::string var;
  std::int64_t count = 0, per = 256, held = 0, primed = -1, silence = 0, dropped = 0, shorts = 0;
  bool server = false;  // the period is a server's buffer size
  int starts = 0, order = 0, finals = 0;
  bool counting = true;
  std::string gone, clockName = "JACK";
  std::shared_ptr<int> ticks = std::make_shared<int>(0);
};

struct Rig {
  std::shared_ptr<FakeEnd> in = std::make_shared<FakeEnd>(true, 44100, "ECHOTAPS_LINE_IN");
  std::shared_ptr<FakeEnd> out = std::make_shared<FakeEnd>(false, 48000, "ECHOTAPS_LINE_OUT");
  std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>();
  Rig() { out->ticks = in->ticks; }
};

TEST(LivePacer, TimeOfCountsWholeUnitsAndNothingForNoFrames) {
  EXPECT_EQ(DevicePacer::TimeOf(44100, 44100), kUnitsPerSecond);
  EXPECT_EQ(DevicePacer::TimeOf(1, 44100), kUnitsPerSecond / 44100);  // 3500 exactly
  EXPECT_EQ(DevicePacer::TimeOf(48000 * 3600, 48000), 3600 * kUnitsPerSecond);
  EXPECT_EQ(DevicePacer::TimeOf(0, 44100), 0);
  EXPECT_EQ(DevicePacer::TimeOf(-5, 44100), 0);
}

TEST(LivePacer, InputLimitsCardTimeToWhatHasArrivedLessTheConvertersHold) {
  Rig r;
  DevicePacer pacer({r.in}, r.bell);
  EXPECT_EQ(r.in->starts, 0) << "the device starts when the program first waits for the card";
  r.in->held = 82;
  EXPECT_LE(pacer.limit(0), 0) << "nothing has arrived yet";
  EXPECT_EQ(r.in->starts, 1);
  r.in->count = 256;
  EXPECT_EQ(pacer.limit(0), DevicePacer::TimeOf(256 - 82, 44100));
  r.in->count = 44100;
  EXPECT_EQ(pacer.limit(123), DevicePacer::TimeOf(44100 - 82, 44100));
  EXPECT_EQ(r.in->starts, 1) << "started once";
}

// Opened after the program's start-up has run the card for a while: the
// devices' frame 0 is the card time of the first limit(), for an input and for
// an output alone.
TEST(LivePacer, CountsFromTheCardTimeItStartsAt) {
  const CardTime opened = 3 * kUnitsPerSecond + 17;
  Rig r;
  DevicePacer input({r.in}, r.bell);
  EXPECT_LE(input.limit(opened), opened) << "nothing has arrived yet";
  r.in->count = 4410;
  EXPECT_EQ(input.limit(opened + 5), opened + DevicePacer::TimeOf(4410, 44100));
  DevicePacer output({r.out}, r.bell);
  const std::int64_t lead = DevicePacer::OutputLead(*r.out, output.slack());
  EXPECT_EQ(output.limit(opened), opened + DevicePacer::TimeOf(lead, 48000));
  r.out->count = 480;
  EXPECT_EQ(output.limit(opened + 9), opened + DevicePacer::TimeOf(480 + lead, 48000));
}

TEST(LivePacer, TheSlowestOfTwoInputsWins) {
  Rig r;
  auto mic = std::make_shared<FakeEnd>(true, 48000, "ECHOTAPS_MIC_IN");
  DevicePacer pacer({r.in, mic}, r.bell);
  r.in->count = 44100;  // one second
  mic->count = 24000;   // half a second
  EXPECT_EQ(pacer.limit(0), DevicePacer::TimeOf(24000, 48000));
}

TEST(LivePacer, OutputAlonePacesCardTimeAFixedLeadAheadOfWhatItPlayed) {
  Rig r;
  r.out->held = 40;
  DevicePacer pacer({r.out}, r.bell);
  const std::int64_t lead = 2 * 256 + 40;  // no slack until an underrun
  EXPECT_EQ(DevicePacer::OutputLead(*r.out, pacer.slack()), lead);
  EXPECT_EQ(pacer.limit(0), DevicePacer::TimeOf(lead, 48000));
  EXPECT_EQ(r.out->primed, -1) << "no input: nothing to stay behind";
  r.out->count = 48000;
  EXPECT_EQ(pacer.limit(0), DevicePacer::TimeOf(48000 + lead, 48000));

  // Gone short once: from then on the card leads by 5 ms more.
  r.out->shorts = 1;
  std::this_thread::sleep_for(DevicePacer::kCheckEvery + std::chrono::milliseconds(5));
  testing::internal::CaptureStderr();
  EXPECT_EQ(pacer.limit(0), DevicePacer::TimeOf(48000 + lead + 240, 48000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ECHOTAPS_LINE_OUT: the output now plays 240 frames (5.0 ms) later, to keep up\n");
  EXPECT_EQ(r.out->silence, 0) << "alone, the output only leads further";
}

TEST(LivePacer, WithALiveInputTheOutputIsPrimedAndStartedFirst) {
  Rig r;
  r.in->held = 82;   // input frames at 44100
  r.out->held = 40;  // output frames at 48000
  DevicePacer pacer({r.in, r.out}, r.bell);
  r.in->count = 1000;
  EXPECT_EQ(pacer.limit(0), DevicePacer::TimeOf(1000 - 82, 44100)) << "the input paces, not the output";
  EXPECT_EQ(r.out->primed, 90 + 40)
      << "the input's hold in output frames (82 * 48000 / 44100 rounded up) and its own; no slack at first";
  EXPECT_LT(r.out->order, r.in->order);

  // A lower sampling rate: the converter keeps more back, the output plays that much later.
  r.in->held = 200;
  pacer.limit(0);
  EXPECT_EQ(r.out->silence, 218 - 90);
  pacer.limit(0);
  EXPECT_EQ(r.out->silence, 218 - 90) << "added once";
  r.in->held = 82;
  pacer.limit(0);
  EXPECT_EQ(r.out->silence, 218 - 90) << "never taken back";
}

TEST(LivePacer, TheFirstUnderrunsMakeTheOutputPlayLaterOnceAndSaySoOnce) {
  Rig r;
  DevicePacer pacer({r.in, r.out}, r.bell);
  r.in->count = 1000;
  pacer.limit(0);
  EXPECT_EQ(pacer.slack(), 0);
  testing::internal::CaptureStderr();
  for (int shorts = 1; shorts <= 3; ++shorts) {
    r.out->shorts = shorts;
    std::this_thread::sleep_for(DevicePacer::kCheckEvery + std::chrono::milliseconds(5));
    pacer.limit(0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ECHOTAPS_LINE_OUT: the output now plays 240 frames (5.0 ms) later, to keep up\n");
  EXPECT_EQ(pacer.slack(), 240);
  EXPECT_EQ(r.out->silence, 240) << "the card keeps its place; the output plays that much silence, once";
}

// One hiccup must not cost latency for the rest of the run: a quiet stretch gives the
// slack back, with and without a live input, and each change is said once.
TEST(LivePacer, SlackTakenOnAtAnUnderrunIsGivenBackAfterAQuietStretch) {
  using namespace std::chrono_literals;
  for (const bool withInput : {true, false}) {
    SCOPED_TRACE(withInput ? "with a live input" : "the output alone");
    Rig r;
    std::vector<std::shared_ptr<LiveEnd>> ends;
    ends.push_back(r.out);
    if (withInput) ends.push_back(r.in);
    DevicePacer pacer(ends, r.bell, 150ms);
    r.in->count = 1000;
    pacer.limit(0);
    const CardTime freshLead = withInput ? 0 : pacer.limit(0);
    testing::internal::CaptureStderr();
    r.out->shorts = 1;
    std::this_thread::sleep_for(DevicePacer::kCheckEvery + 5ms);
    pacer.limit(0);
    EXPECT_EQ(pacer.slack(), 240);
    // Quiet for longer than the stretch, checked all along.
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(DevicePacer::kCheckEvery + 5ms);
      pacer.limit(0);
    }
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "ECHOTAPS_LINE_OUT: the output now plays 240 frames (5.0 ms) later, to keep up\n"
        "ECHOTAPS_LINE_OUT: the output plays 240 frames (5.0 ms) earlier again, after 0.15 s without an underrun\n");
    EXPECT_EQ(pacer.slack(), 0) << "back to a fresh start's";
    if (withInput) {
      EXPECT_EQ(r.out->silence, 240);
      EXPECT_EQ(r.out->dropped, 240) << "the output leaves out what it took on";
    } else {
      EXPECT_EQ(pacer.limit(0), freshLead) << "the output alone leads as at a fresh start";
    }
    // A second hiccup takes it on again, and says so again.
    testing::internal::CaptureStderr();
    r.out->shorts = 2;
    std::this_thread::sleep_for(DevicePacer::kCheckEvery + 5ms);
    pacer.limit(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ECHOTAPS_LINE_OUT: the output now plays 240 frames (5.0 ms) later, to keep up\n");
    EXPECT_EQ(pacer.slack(), 240);
  }
}

// JACK 128 -> 512 -> 64 mid-run: the output holds two of the new periods, as a fresh
// start at that size would, instead of running short at every cycle.
TEST(LivePacer, APeriodChangeReplansTheOutputToTwoOfTheNewPeriods) {
  Rig r;
  r.out->server = true;
  r.out->per = 128;
  DevicePacer pacer({r.in, r.out}, r.bell);
  r.in->count = 1000;
  pacer.limit(0);
  const struct {
    std::int64_t period, silence, dropped;
  } steps[] = {{512, 768, 0}, {512, 768, 0}, {64, 768, 896}, {128, 896, 896}};
  for (const auto& step : steps) {
    SCOPED_TRACE("period " + std::to_string(step.period));
    r.out->per = step.period;
    pacer.limit(0);
    EXPECT_EQ(r.out->silence, step.silence);
    EXPECT_EQ(r.out->dropped, step.dropped);
  }
}

// A device's own callbacks (a sound server behind ALSA) come in any size: that
// is no change of period, and the output keeps what it has. Replanning on each
// size left every callback short (hundreds of underruns a second on PulseAudio).
TEST(LivePacer, CallbacksOfVaryingSizeFromADeviceReplanNothing) {
  Rig r;
  r.out->per = 128;
  DevicePacer pacer({r.in, r.out}, r.bell);
  r.in->count = 1000;
  pacer.limit(0);
  for (std::int64_t size : {512, 64, 333, 128, 940}) {
    r.out->per = size;
    pacer.limit(0);
    EXPECT_EQ(r.out->silence, 0) << size;
    EXPECT_EQ(r.out->dropped, 0) << size;
  }
}

TEST(LivePacer, EndsOnTwoClocksStartWithTheSlack) {
  Rig r;
  r.in->clockName = "device 3";  // a capture device apart from the output's
  r.in->held = 82;
  r.out->held = 40;
  DevicePacer pacer({r.in, r.out}, r.bell);
  r.in->count = 1000;
  pacer.limit(0);
  EXPECT_EQ(pacer.slack(), 240);
  EXPECT_EQ(r.out->primed, 90 + 40 + 240);
}

TEST(LivePacer, UnderrunsJustAfterTheProcessStoodStillLeaveTheLatencyAlone) {
  Rig r;
  DevicePacer pacer({r.in, r.out}, r.bell);
  r.in->count = 1000;
  pacer.limit(0);
  std::this_thread::sleep_for(DevicePacer::kStall + std::chrono::milliseconds(50));  // as a stop would
  r.out->shorts = 1;
  testing::internal::CaptureStderr();
  pacer.limit(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pacer.slack(), 0);
  EXPECT_EQ(r.out->silence, 0);
}

TEST(LivePacer, ALostDeviceLetsCardTimeRunAndSaysSoOnce) {
  Rig r;
  DevicePacer pacer({r.in, r.out}, r.bell);
  auto status = pacer.status();
  r.in->count = 512;
  pacer.limit(0);
  EXPECT_FALSE(pacer.lost());
  r.out->gone = "the audio device 'system' stopped";
  std::this_thread::sleep_for(DevicePacer::kCheckEvery + std::chrono::milliseconds(5));
  testing::internal::CaptureStderr();
  const CardTime now = DevicePacer::TimeOf(512, 44100);
  EXPECT_EQ(pacer.limit(now), now + kPollSlice) << "runs free: the quit sequence's waits must end";
  std::this_thread::sleep_for(DevicePacer::kCheckEvery + std::chrono::milliseconds(5));
  EXPECT_EQ(pacer.limit(now + kPollSlice), now + 2 * kPollSlice);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ECHOTAPS_LINE_OUT: the audio device 'system' stopped; quitting\n");
  EXPECT_TRUE(status->lost());
  EXPECT_FALSE(r.in->counting);
  EXPECT_FALSE(r.out->counting);
}

TEST(LivePacer, WaitReturnsWhenTheBellRingsAndOtherwiseAfterAShortTimeout) {
  Rig r;
  DevicePacer pacer({r.in}, r.bell);
  pacer.limit(0);
  // Rung after limit() looked: wait() must not sleep past it.
  r.bell->ring();
  const auto t0 = Clock::now();
  pacer.wait();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  // Nothing rings: it still comes back (the keyboard is looked at between waits).
  pacer.limit(0);
  pacer.wait();
  // Rung from another thread while asleep.
  pacer.limit(0);
  std::thread callback([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    r.bell->ring();
  });
  pacer.wait();
  callback.join();
}

TEST(LivePacer, OpenBurstsAreReportedWhenThePacerGoes) {
  Rig r;
  {
    DevicePacer pacer({r.in, r.out}, r.bell);
    pacer.limit(0);
  }
  EXPECT_EQ(r.in->finals, 1);
  EXPECT_EQ(r.out->finals, 1);
}

// ---------------------------------------------------------------- bursts

TEST(LiveXrunLog, OneLinePerBurstOnceItIsOver) {
  XrunLog log("ECHOTAPS_LINE_OUT", "underrun", "frames of silence played");
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  EXPECT_FALSE(log.update(0, 0, ms(0)));
  EXPECT_FALSE(log.update(1, 10, ms(10)));
  EXPECT_FALSE(log.update(3, 30, ms(100)));
  EXPECT_FALSE(log.update(3, 30, ms(400))) << "not quiet long enough";
  EXPECT_EQ(log.update(3, 30, ms(700)).value_or(""), "ECHOTAPS_LINE_OUT: 3 underruns, 30 frames of silence played");
  EXPECT_FALSE(log.update(3, 30, ms(2000))) << "nothing new";
  EXPECT_FALSE(log.update(4, 35, ms(3000)));
  EXPECT_EQ(log.update(4, 35, ms(3000), true).value_or(""),
            "ECHOTAPS_LINE_OUT: 1 underrun, 5 frames of silence played")
      << "the end closes an open burst, counting only its own";
  EXPECT_FALSE(log.update(4, 35, ms(3000), true));
}

TEST(LiveXrunLog, ABurstThatNeverEndsIsStillReportedEveryFewSeconds) {
  XrunLog log("ECHOTAPS_LINE_IN", "overrun", "frames dropped");
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  int lines = 0;
  for (int i = 1; i <= 1100; ++i)  // one every 10 ms for 11 s
    lines += log.update(i, i, t0 + std::chrono::milliseconds(10 * i)).has_value();
  EXPECT_EQ(lines, 2);
}

// ---------------------------------------------------------------- the keyboard that quits

struct ScriptedKeys : KeySource {
  void collect(CardTime, std::deque<std::uint8_t>& out) override { out.push_back('x'); }
  bool exhausted(CardTime) const override { return true; }
};

TEST(LiveKeys, PassesKeysThroughUntilADeviceGoesThenAsksToQuit) {
  auto status = std::make_shared<LiveStatus>();
  auto keys = host::QuitWhenDeviceLost(std::make_unique<ScriptedKeys>(), status);
  std::deque<std::uint8_t> got;
  keys->collect(0, got);
  EXPECT_EQ(got, std::deque<std::uint8_t>{'x'});
  EXPECT_TRUE(keys->exhausted(0));
  got.clear();

  status->lostReason = "ECHOTAPS_LINE_IN: gone";
  EXPECT_FALSE(keys->exhausted(0)) << "it has more to say";
  const CardTime step = kUnitsPerSecond / 20;
  for (CardTime t = 0; t < 4 * step; t += step / 4) keys->collect(kUnitsPerSecond + t, got);
  // Esc quits; at a prompt Esc only clears the line, so Enter ends it and Esc comes again.
  EXPECT_EQ(got, (std::deque<std::uint8_t>{27, 13, 27, 13}));
}

TEST(LiveWiring, ADeviceNameMatchingNothingNamesTheVariable) {
  EnvSettings settings;
  settings.lineIn = {JackSetting::Kind::Device, "no-such-device-anywhere"};
  settings.lineOut = {JackSetting::Kind::None, ""};
  Wiring wiring;
  try {
    host::WireLiveDevices(settings, 44100, wiring);
    FAIL() << "wired a device that does not exist";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.variable(), "ECHOTAPS_LINE_IN");
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line";
  }
  EXPECT_FALSE(wiring.pacer);
  EXPECT_FALSE(wiring.lineIn);
}

TEST(LiveWiring, NoDeviceJacksLeaveTheWiringAlone) {
  EnvSettings settings;
  settings.lineIn = {JackSetting::Kind::None, ""};
  settings.lineOut = {JackSetting::Kind::File, "out.wav"};
  Wiring wiring;
  host::WireLiveDevices(settings, 44100, wiring);
  EXPECT_FALSE(wiring.pacer);
  EXPECT_FALSE(wiring.keys);
  EXPECT_FALSE(wiring.lineOut);
}

TEST(LiveWiring, ListIsAskedForByAnyJackVariable) {
  for (const char* var : {"ECHOTAPS_LINE_IN", "ECHOTAPS_MIC_IN", "ECHOTAPS_LINE_OUT"}) {
    auto lookup = [&](const char* name) -> const char* { return std::string(name) == var ? "list" : nullptr; };
    EXPECT_TRUE(host::WantsDeviceList(lookup)) << var;
  }
  auto none = [](const char* name) -> const char* { return std::string(name) == "ECHOTAPS_LINE_IN" ? "device" : nullptr; };
  EXPECT_FALSE(host::WantsDeviceList(none));
}

}  // namespace
