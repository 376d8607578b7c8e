// Every fatal start-up path, in process: its message and exit status, and
// nothing left behind -- the card closed, its interrupt line masked and its
// vector given back, and no data file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/keys/key_script.h"
#include "machine/gf1/gf1.h"
#include "machine/machine.h"
#include "machine/pc/pic.h"
#include "support/program_harness.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

struct FatalCase {
  const char* name;
  std::vector<std::string> args;
  std::string ultrasnd;
  std::uint32_t memoryKb;
  bool vds;
  std::string lastLine;
  int status;
};

TEST(FailurePaths, EachEndsCleanly) {
  ScratchDir dir;
  dir.write("big.lut", "30000 256 1\n");
  const std::string data = dir.file("take.snd");
  const FatalCase cases[] = {
      {"EqualChannels", {}, "220,1,1,11,7", 640, false, "Record and playback DMA channels MUST be different.\n", 255},
      {"BadChannel", {}, "220,1,4,11,7", 640, false,
       "DMA channel 4 in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n", 255},
      {"NoCardThere", {}, "240,1,5,11,7", 640, false, "No card found at I/O port 240!\n", 255},
      {"Vds", {}, "220,1,5,11,7", 640, true, "See the documentation for more details.\n", 255},
      {"RecordBuffer", {}, "220,1,5,11,7", 32, false, "Error: can't allocate record buffer.\n", 255},
      {"DownloadBuffer", {}, "220,1,5,11,7", 64, false, "Error: can't allocate DlBuffs.\n", 255},
      {"DiskRing", {}, "220,1,5,11,7", 128, false, "Error: can't allocate DiskBuff.\n", 255},
      {"LookUpTables", {"-t", dir.file("big.lut")}, "220,1,5,11,7", 640, false,
       "Error: can't allocate look up tables.\n", 255},
      {"LutFile", {"-t", dir.file("none.lut")}, "220,1,5,11,7", 640, false, "Error: can't open look up table file.\n",
       255},
      {"DataFile", {"-o", dir.file("no/dir/take.snd")}, "220,1,5,11,7", 640, false,
       "Error: can't open data file " + dir.file("no/dir/take.snd") + ".\n", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine::Settings s = QuietMachine();
    s.pc.memoryKb = c.memoryKb;
    s.pc.vds = c.vds;
    std::vector<std::string> args = c.args;
    if (std::string(c.name) != "DataFile") {
      args.push_back("-o");
      args.push_back(data);
    }
    auto run = RunInProcess(args, s, machine::Wiring{}, c.ultrasnd);
    EXPECT_EQ(run.status, c.status);
    ASSERT_GE(run.out.size(), c.lastLine.size());
    EXPECT_EQ(run.out.substr(run.out.size() - c.lastLine.size()), c.lastLine) << run.out;
    machine::Machine& m = *run.machine;
    // The card is closed: its line masked at the PIC, the vector back as it was, no voice running.
    EXPECT_TRUE(m.pic().masked(11));
    EXPECT_EQ(m.cpu().vector(machine::Pic::vectorOf(11)), nullptr);
    for (int v = 0; v < 32; ++v) EXPECT_FALSE(m.card()->voice(v).running()) << v;
    EXPECT_FALSE(dir.exists("take.snd")) << "no stray data file";
  }
}

// A run that ends at a fatal exit after its tables, ring or data file exist
// leaves them behind, as a process would at its end; the next run in the same
// process starts from nothing all the same, on a machine of its own.
TEST(FailurePaths, TheNextRunStartsFresh) {
  ScratchDir dir;
  dir.write("four.lut", "4 256 1\n2 Third\n3 Fourth\n");
  const std::vector<std::string> fatalArgs[] = {
      {"-t", dir.file("four.lut"), "-o", dir.file("no/dir/take.snd")},  // tables built, data file refused
      {"-d", "-o", dir.file("no/dir/take.snd")},                        // disk-only: ring built, no tables
  };
  for (const auto& args : fatalArgs) {
    SCOPED_TRACE(args[1]);
    auto fatal = RunInProcess(args, QuietMachine(), machine::Wiring{});
    ASSERT_EQ(fatal.status, 255) << fatal.out;
    fatal.machine.reset();  // its far heap, and all in it, goes now

    machine::Wiring wiring;
    wiring.keys = adapters::MakeScriptKeys(adapters::ParseKeyScript("0.2 l\n0.4 q\n"));
    auto next = RunInProcess({"-o", dir.file("take.snd")}, QuietMachine(), std::move(wiring));
    EXPECT_EQ(next.status, 0) << next.out;
    // Two tables only, as without a LUT file: the key that steps pairs finds nothing to step to.
    EXPECT_NE(next.out.find("Positive volume uses LUT 0 - Linear map, positive polarity\n"), std::string::npos)
        << next.out;
    EXPECT_EQ(next.out.find("LUT pair 1"), std::string::npos) << next.out;
    EXPECT_NE(next.out.find("Thanks for using EchoTaps!\n"), std::string::npos) << next.out;
  }
}

}  // namespace
