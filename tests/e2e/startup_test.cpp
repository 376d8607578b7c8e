// The program end to end at start-up: command lines, ULTRASND values and
// machine settings, each with its exact console text and exit status.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>

#include <string>
#include <vector>

#include "support/program_run.h"

namespace {

using testsupport::RunEchoTaps;
using testsupport::ScratchDir;

const std::string kBanner = "\nEchoTaps - Version 1.0\n";
const std::string kHelp = "Press '?' for help.\n";
const std::string kLuts =
    "Now using LUT pair 0.\n"
    "Positive volume uses LUT 0 - Linear map, positive polarity\n"
    "Negative volume uses LUT 1 - Linear map, negative polarity\n"
    "\n";
const std::string kEnd = "Quit.\nThanks for using EchoTaps!\n";
const std::string kUsage =
    "EchoTaps - Version 1.0\n"
    "\n"
    "    echotaps -h\n"
    "\n"
    "    echotaps [-c <filename>] [-d] [-l] [-m]  [-o <filename>]\n"
    "             [-r <#>] [-s] [-t <filename>] [-w <#>]\n"
    "\n"
    "The first form displays this message.  The second form executes EchoTaps.  The\n"
    "meanings and default values of the optional arguments are summarized here.\n"
    "See the documentation for full details.\n"
    "\n"
    "    -c <filename>  Use <filename> as configuration file.  No default.\n"
    "    -d             No delay, record to disk ONLY.  Default: Disabled.\n"
    "    -l             Enable line-in.  Default if -m is not given: Enabled.\n"
    "                   Default if -m is given: Disabled.\n"
    "    -m             Enable mic-in.  Default: Disabled.\n"
    "    -o <filename>  Sets file name for record-to-disk operations.\n"
    "                   Default: ECHOTAPS.UB.\n"
    "    -r <#>         Sets sampling rate to <#> Hz.  Default: 11025 Hz.\n"
    "    -s             Use stereo mode.  Default: mono mode.\n"
    "    -t <filename>  Use <filename> as LUT file.  No default.\n"
    "    -w <#>         Use <#> as extra wait factor.   Default: 0\n";
const std::string kNone = "<unset>";

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  std::string ultrasnd;  // kNone: not set
  std::string card;      // ECHOTAPS_CARD, empty: default
  std::string pc;        // ECHOTAPS_PC, empty: default
  std::string out;
  int status;
};

std::string Normal(const std::string& between = "", const std::string& before = "") {
  return kBanner + before + kHelp + between + kLuts + kEnd;
}

const std::string kVds =
    "Virtual DMA Services (VDS) detected.\n"
    "This means you probably have a memory manager running.\n"
    "This version of EchoTaps is not compatible with VDS.\n"
    "Disable your memory manager before running EchoTaps.\n"
    "See the documentation for more details.\n";

const StartCase kCases[] = {
    // A PC whose AUTOEXEC.BAT sets no ULTRASND: the toolkit's defaults, both channels 1.
    {"DefaultChannelsAreEqual",
     {},
     kNone,
     "",
     "autoexec=0",
     kBanner +
         "Both your record and playback DMA channels are 1.\nRecord and playback DMA channels MUST be different.\n",
     255},
    // Nothing set: the card's set-up left its ULTRASND in the PC's environment.
    {"NothingSetTakesTheCardsSetUp", {}, kNone, "", "", Normal(), 0},
    {"CardSetUpNamesItsPort", {}, kNone, "port=240", "", Normal(), 0},
    {"NoCardLeavesNoSetUpLine", {}, kNone, "none", "", kBanner + "No card found at I/O port 220!\n", 255},
    {"HostUltrasndWinsOverTheSetUp",
     {},
     "220,1,1,11,7",
     "",
     "",
     kBanner +
         "Both your record and playback DMA channels are 1.\nRecord and playback DMA channels MUST be different.\n",
     255},
    {"PortOnlyKeepsTheDefaultChannels",
     {},
     "240",
     "port=240",
     "",
     kBanner +
         "Both your record and playback DMA channels are 1.\nRecord and playback DMA channels MUST be different.\n",
     255},
    {"NoCardAtThePort", {"-s", "-x"}, "240", "", "", kBanner + "No card found at I/O port 240!\n", 255},
    {"NoCardAtAll", {}, "220,1,5,11,7", "none", "", kBanner + "No card found at I/O port 220!\n", 255},
    {"PortOverlappingTheCards", {}, "21E,1,5,11,7", "", "", kBanner + "No card found at I/O port 21E!\n", 255},
    {"UsualConfiguration", {}, "220,1,5,11,7", "", "", Normal(), 0},
    {"SixteenBitPlayback", {}, "220,5,1,11,7", "", "", Normal(), 0},
    {"VdsStops", {"-s"}, "220,1,5,11,7", "", "vds=1", kBanner + kVds, 255},
    {"RecordChannelFour",
     {},
     "220,1,4,11,7",
     "",
     "",
     kBanner + "DMA channel 4 in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n",
     255},
    {"ChannelsOutOfTheTable",
     {},
     "220,9,0,11,7",
     "",
     "",
     kBanner + "DMA channel 9 in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n"
               "DMA channel 0 in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n",
     255},
    {"InterruptsTheCardCannotLatch",
     {},
     "220,1,5,9,16",
     "",
     "",
     kBanner + "Interrupt 9 in ULTRASND cannot be used: use 2, 3, 5, 7, 11, 12 or 15.\n"
               "Interrupt 16 in ULTRASND cannot be used: use 2, 3, 5, 7, 11, 12 or 15.\n",
     255},
    // Values too wide for their 16-bit fields are named as typed, never wrapped into a usable one.
    {"ChannelTooWideIsNotChannelOne",
     {},
     "220,65537,5,11,7",
     "",
     "",
     kBanner + "DMA channel 65537 in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n",
     255},
    {"ChannelsTooWideAreNotEqual",
     {},
     "220,65537,65537,11,7",
     "",
     "",
     kBanner + "DMA channel 65537 in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n"
               "DMA channel 65537 in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n",
     255},
    {"RejectedChannelNamedAsTyped",
     {},
     "220,1,99999,11,7",
     "",
     "",
     kBanner + "DMA channel 99999 in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n",
     255},
    {"InterruptTooWideIsNotEleven",
     {},
     "220,1,5,65547,-40000",
     "",
     "",
     kBanner + "Interrupt 65547 in ULTRASND cannot be used: use 2, 3, 5, 7, 11, 12 or 15.\n"
               "Interrupt -40000 in ULTRASND cannot be used: use 2, 3, 5, 7, 11, 12 or 15.\n",
     255},
    {"OverlongValueIsCut",
     {},
     "220,1,5,11,1234567890123456789012345678901234567890",
     "",
     "",
     kBanner + "Interrupt 1234567890123456789012345678... in ULTRASND cannot be used: use 2, 3, 5, 7, 11, 12 or 15.\n",
     255},
    {"PortTooWideIsNotTwoTwenty", {}, "10220,1,5,11,7", "", "", kBanner + "No card found at I/O port 10220!\n", 255},
    {"PortJustTooWide", {}, "10000,1,5,11,7", "", "", kBanner + "No card found at I/O port 10000!\n", 255},
    {"WidestPortFits", {}, "FFFF,1,5,11,7", "", "", kBanner + "No card found at I/O port FFFF!\n", 255},
    {"WidestChannelFits",
     {},
     "220,1,32767,11,7",
     "",
     "",
     kBanner + "DMA channel 32767 in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n",
     255},
    {"IgnoredParameters",
     {"stereo", "-x", "-", "/"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Parameter stereo ignored.\nParameter -x ignored.\nParameter - ignored.\nParameter / ignored.\n"),
     0},
    {"HelpAmongOthers", {"-h", "-s"}, "220,1,5,11,7", "", "", Normal("", "Use 'echotaps -h' for more help.\n\n"), 0},
    {"RateAsLastArgument", {"-r"}, "220,1,5,11,7", "", "", Normal("", "Parameter -r ignored.\n"), 0},
    {"AttachedValueIsNotAValue", {"-r22050"}, "220,1,5,11,7", "", "", Normal("", "Parameter -r22050 ignored.\n"), 0},
    {"AttachedValueTakesTheNextArgument",
     {"-r22050", "8000"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Actual recording frequency = 8018.\n"),
     0},
    {"RateTooLow",
     {"-r", "1000"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Recording Frequency (1000 Hz) is out of range.\nSetting recording frequency to 2402.\n"),
     0},
    {"RateTooHigh",
     {"-r", "48000"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Recording Frequency (48000 Hz) is out of range.\nSetting recording frequency to 44100.\n"),
     0},
    {"RateFarTooHigh",
     {"/R", "100000"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Recording Frequency (100000 Hz) is out of range.\nSetting recording frequency to 44100.\n"),
     0},
    {"NegativeRate",
     {"-r", "-1"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Recording Frequency (4294967295 Hz) is out of range.\nSetting recording frequency to 44100.\n"),
     0},
    {"RateBeyond32Bits",
     {"-r", "4294978321"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Recording Frequency (2147483647 Hz) is out of range.\nSetting recording frequency to 44100.\n"),
     0},
    {"RateNotANumber",
     {"-r", "abc"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Recording Frequency (0 Hz) is out of range.\nSetting recording frequency to 2402.\n"),
     0},
    {"RateTheCardCannotHit",
     {"-r", "16000"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Actual recording frequency = 16247.\n"),
     0},
    {"ConfigNameTakesTheSwitch",
     {"-c", "-s"},
     "220,1,5,11,7",
     "",
     "",
     Normal("Warning: can't open config file -s for reading.\n"),
     0},
    {"ExtraWaitIsBounded",
     {"-w", "9"},
     "220,1,5,11,7",
     "",
     "",
     Normal("", "Extra wait factor 9 is too large; using 7.\n"),
     0},
    {"NegativeExtraWaitIsItsMagnitude", {"-w", "-3"}, "220,1,5,11,7", "", "", Normal(), 0},
    {"MissingLutFileStops",
     {"-t", "nothing.lut"},
     "220,1,5,11,7",
     "",
     "",
     kBanner + kHelp + "Error: can't open look up table file.\n",
     255},
    {"LutFileThatIsAFolderStops",
     {"-t", "."},
     "220,1,5,11,7",
     "",
     "",
     kBanner + kHelp + ". is a directory.\nError: can't open look up table file.\n",
     255},
    {"ConfigFileThatIsAFolderIsWarnedAbout",
     {"-c", "."},
     "220,1,5,11,7",
     "",
     "",
     Normal(". is a directory.\nWarning: can't open config file . for reading.\n"),
     0},
    {"DiskOnlyIgnoresConfigAndLut",
     {"-d", "-c", "nothing.cfg", "-t", "nothing.lut"},
     "220,1,5,11,7",
     "",
     "",
     kBanner + kHelp + kEnd,
     0},
    {"NoMemoryForTheRecordBuffer",
     {},
     "220,1,5,11,7",
     "",
     "memory=32",
     kBanner + "Error: can't allocate record buffer.\n",
     255},
    {"NoMemoryForTheDownloadBuffer",
     {},
     "220,1,5,11,7",
     "",
     "memory=64",
     kBanner + "Error: can't allocate DlBuffs.\n",
     255},
    {"NoMemoryForTheDiskRing",
     {},
     "220,1,5,11,7",
     "",
     "memory=128",
     kBanner + "Error: can't allocate DiskBuff.\n",
     255},
    {"DataFileCannotBeOpened",
     {"-o", "no/such/folder/take.snd"},
     "220,1,5,11,7",
     "",
     "",
     kBanner + kHelp + kLuts + "Error: can't open data file no/such/folder/take.snd.\n",
     255},
};

class StartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartUp, PrintsExactlyAndEndsWithItsStatus) {
  const StartCase& c = GetParam();
  ScratchDir dir;
  std::map<std::string, std::string> env;
  if (c.ultrasnd != kNone) env["ULTRASND"] = c.ultrasnd;
  if (!c.card.empty()) env["ECHOTAPS_CARD"] = c.card;
  if (!c.pc.empty()) env["ECHOTAPS_PC"] = c.pc;
  const auto r = RunEchoTaps(dir.path(), c.args, env);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(dir.exists("ECHOTAPS.SND")) << "a run that records nothing leaves no data file";
}

INSTANTIATE_TEST_SUITE_P(Table, StartUp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// Configuration and LUT files that never end, would block, or are far too
// large: each is refused as a file that cannot be opened, with a line saying
// why, and the start goes on at once.
TEST(StartUpFiles, NoEndlessOrBlockingFileHoldsUpTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::string noConfig = "Warning: can't open config file ";
  const std::string noLut = "Error: can't open look up table file.\n";
  const Case cases[] = {
      {"EndlessConfig",
       {"-c", "/dev/zero"},
       Normal("/dev/zero is not a regular file.\n" + noConfig + "/dev/zero for reading.\n"),
       0},
      {"EndlessLut", {"-t", "/dev/zero"}, kBanner + kHelp + "/dev/zero is not a regular file.\n" + noLut, 255},
      {"FifoConfig", {"-c", "pipe"}, Normal("pipe is not a regular file.\n" + noConfig + "pipe for reading.\n"), 0},
      {"FifoLut", {"-t", "pipe"}, kBanner + kHelp + "pipe is not a regular file.\n" + noLut, 255},
      {"HugeConfig",
       {"-c", "huge"},
       Normal("huge is longer than 67108864 bytes.\n" + noConfig + "huge for reading.\n"),
       0},
      {"HugeLut", {"-t", "huge"}, kBanner + kHelp + "huge is longer than 67108864 bytes.\n" + noLut, 255},
      {"FolderConfig", {"-c", "folder"}, Normal("folder is a directory.\n" + noConfig + "folder for reading.\n"), 0},
      {"FolderLut", {"-t", "folder"}, kBanner + kHelp + "folder is a directory.\n" + noLut, 255},
      {"SocketConfig", {"-c", "sock"}, Normal("sock is not a regular file.\n" + noConfig + "sock for reading.\n"), 0},
      {"SocketLut", {"-t", "sock"}, kBanner + kHelp + "sock is not a regular file.\n" + noLut, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);  // no writer ever comes
    dir.write("huge", "");
    ASSERT_EQ(truncate(dir.file("huge").c_str(), 64L * 1024 * 1024 + 1), 0);  // sparse
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    dir.file("sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const auto r = RunEchoTaps(dir.path(), c.args, {{"ULTRASND", "220,1,5,11,7"}}, {}, 60);
    close(sock);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
}

// A start that waits (on a pipe with nobody at its other end) ends at once on
// a signal, with status 128 + signal, and the lines printed before it are there.
TEST(StartUpSignal, EndsAStartThatWaitsAtOnceAndKeepsWhatWasPrinted) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string variable;  // set to the pipe, if any
    std::string printed;   // waited for before the signal
    int signal;
  };
  const Case cases[] = {
      {"DataFileWithNoReader", {"-o", "pipe"}, "", kBanner + kHelp + kLuts, SIGTERM},
      {"KeyScriptWithNoWriter", {}, "ECHOTAPS_KEYS", "", SIGINT},
      {"LineOutWithNoReader", {}, "ECHOTAPS_LINE_OUT", "", SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    std::map<std::string, std::string> env = {{"ULTRASND", "220,1,5,11,7"}};
    if (!c.variable.empty()) env[c.variable] = dir.file("pipe");
    testsupport::BackgroundRun run(dir.path(), c.args, env);
    if (!c.printed.empty()) {
      EXPECT_TRUE(run.waitForOutput(c.printed, 30)) << "held back, or never printed";
    }
    usleep(200000);  // well into the wait
    run.signal(c.signal);
    const auto r = run.finish(30);
    EXPECT_EQ(r.status, 128 + c.signal);
    EXPECT_EQ(r.out, c.printed);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(dir.exists("ECHOTAPS.SND"));
  }
}

// A device that cannot be opened is opened only once the program has started:
// its banner and start-up lines come first, then the device's one line on
// standard error, status 3. No JACK server, ALSA with nothing behind its default.
TEST(StartUpDevice, TheStartUpLinesComeBeforeADeviceThatCannotBeOpened) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string variable;  // the one the line names
  };
  const Case cases[] = {
      {"LineInDevice", {{"ECHOTAPS_LINE_IN", "device"}}, "ECHOTAPS_LINE_IN"},
      {"LineInByName", {{"ECHOTAPS_LINE_IN", "device:no-such-device-anywhere"}}, "ECHOTAPS_LINE_IN"},
      {"MicInByName", {{"ECHOTAPS_MIC_IN", "device:no-such-device-anywhere"}}, "ECHOTAPS_MIC_IN"},
      {"LineOutDevice", {{"ECHOTAPS_LINE_OUT", "device"}}, "ECHOTAPS_LINE_OUT"},
      {"LineOutByName", {{"ECHOTAPS_LINE_OUT", "device:no-such-device-anywhere"}}, "ECHOTAPS_LINE_OUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("alsa.conf", "pcm.!default { type hw card 97 device 0 }\nctl.!default { type hw card 97 }\n");
    std::map<std::string, std::string> env = {{"ULTRASND", "220,1,5,11,7"},
                                              {"HOME", dir.path()},
                                              {"ALSA_CONFIG_PATH", dir.file("alsa.conf")},
                                              {"JACK_DEFAULT_SERVER", "echotaps-no-such-server"}};
    for (const auto& [k, v] : c.env) env[k] = v;
    const auto r = RunEchoTaps(dir.path(), {}, env, {}, 60);
    EXPECT_EQ(r.out, kBanner + kHelp + kLuts);
    EXPECT_EQ(r.err.rfind(c.variable + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.status, 3);
  }
}

class HelpScreen : public ::testing::TestWithParam<std::string> {};

TEST_P(HelpScreen, OnlyArgumentAsksForTheUsageScreen) {
  ScratchDir dir;
  // No card at all: the usage screen needs none.
  const auto r = RunEchoTaps(dir.path(), {GetParam()}, {{"ECHOTAPS_CARD", "none"}});
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.status, 0);
}

// The usage screen opens no device: it shows with audio devices asked for and
// none to be had, no server running and nothing else set.
TEST(HelpScreenAnywhere, ShowsWithNoDeviceAndNothingSet) {
  const std::map<std::string, std::string> cases[] = {
      {{"ECHOTAPS_LINE_IN", "device"}, {"ECHOTAPS_LINE_OUT", "device"}},
      {{"ECHOTAPS_LINE_IN", "device:no-such-device-anywhere"}, {"ECHOTAPS_LINE_OUT", "device:no-such-either"}},
      {{"ECHOTAPS_LINE_OUT", "device"}, {"ECHOTAPS_MIDI", "device:no-such-port"}},
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(env.begin()->second);
    ScratchDir dir;
    const auto r = RunEchoTaps(dir.path(), {"-h"}, env, {}, 60);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Triggers, HelpScreen, ::testing::Values("-h", "/?", "H", "x", "", "?", "-?", "/H", "ah"));

TEST(Stall, AnEngineThatStopsByItselfIsNoSuccess) {
  // A card whose timers never expire: the download pump never runs, no harvest
  // switches the record halves, and record DMA runs to the end of its half.
  ScratchDir dir;
  dir.write("keys", "5.0 q\n");
  const auto r = RunEchoTaps(dir.path(), {},
                             {{"ULTRASND", "220,1,5,11,7"}, {"ECHOTAPS_CARD", "timers=0"},
                              {"ECHOTAPS_KEYS", dir.file("keys")}});
  EXPECT_EQ(r.out, kBanner + kHelp + kLuts + "Thanks for using EchoTaps!\n") << "no Quit.";
  EXPECT_EQ(r.err, "echotaps: record DMA reached the end of its buffer; the engine stopped by itself.\n");
  EXPECT_EQ(r.status, 4);
}

TEST(MachineSettings, AnUnusableSettingStopsBeforeTheProgram) {
  struct Case {
    const char* variable;
    const char* value;
  } cases[] = {
      {"ECHOTAPS_CARD", "port=999"},     {"ECHOTAPS_CARD", "timers=2"},       {"ECHOTAPS_PC", "memory=lots"},
      {"ECHOTAPS_PC", "autoexec=yes"},   {"ECHOTAPS_LINE_IN", "missing.wav"}, {"ECHOTAPS_LINE_IN", "device"},
      {"ECHOTAPS_KEYS", "missing.keys"}, {"ECHOTAPS_KEYS", "/dev/zero"},  // never ends: refused at its bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ScratchDir dir;
    const auto r = RunEchoTaps(dir.path(), {}, {{"ULTRASND", "220,1,5,11,7"}, {c.variable, c.value}}, {}, 60);
    EXPECT_EQ(r.status, 3);
    // A device is opened once the program has started: its start-up lines come first.
    const bool device = std::string(c.value) == "device";
    EXPECT_EQ(r.out, device ? kBanner + kHelp + kLuts : "");
    EXPECT_EQ(r.err.rfind(std::string(c.variable) + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A run refused at start-up has written nothing: the line out named by an earlier
// render keeps that render, whichever setting is refused.
TEST(MachineSettings, ARefusedStartLeavesAnEarlierLineOutFileAsItWas) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ECHOTAPS_TAKE", "/nonexistent-dir/take.wav"},
      {"ECHOTAPS_KEYLOG", "/nonexistent-dir/keys.log"},
      {"ECHOTAPS_MIDI_MAP", "bad.map"},
      {"ECHOTAPS_MIC_IN", "missing.wav"},
      {"ECHOTAPS_CARD", "port=999"},
  };
  for (const auto& [variable, value] : refused) {
    SCOPED_TRACE(variable);
    ScratchDir dir;
    dir.write("out.wav", "an earlier render");
    dir.write("bad.map", "note 300 q\n");
    std::map<std::string, std::string> env = {{"ULTRASND", "220,1,5,11,7"},
                                              {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                                              {variable, variable == "ECHOTAPS_MIDI_MAP" ? dir.file(value) : value}};
    // A map is read only for MIDI, and before the MIDI system is looked for.
    if (variable == "ECHOTAPS_MIDI_MAP") env["ECHOTAPS_MIDI"] = "device";
    const auto r = RunEchoTaps(dir.path(), {}, env);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(dir.read("out.wav"), "an earlier render");
  }
}

}  // namespace
