// Starting on a JACK server: a run opens its own client and nothing else (no
// host API probed, no ALSA plug-in's client), and many starts in a row never hang.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/jack_probe.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

// Each test gets a fresh server at 44100 Hz with a 256-frame period. It is a fixture member, so it
// outlives the probes and runs that are locals of the test body.
class LiveJackStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
    server_ = std::make_unique<JackServer>(44100, 256);
  }
  std::unique_ptr<JackServer> server_;
};

// The program's own client is "echotaps", or "echotaps-NN" while another one is on the server.
std::string Strangers(const std::vector<std::string>& clients) {
  // The whole name has to match: "echotaps" and "echotaps-12" pass, while "echotaps-midi" would
  // count as a stranger.
  static const std::regex own("echotaps(-[0-9]+)?");
  std::string strange;
  for (const auto& c : clients)
    if (!std::regex_match(c, own) && c.rfind("echotaps-test-", 0) != 0) strange += " " + c;
  return strange;
}

TEST_F(LiveJackStartTest, TwoHundredStartsInARowNeverHangAndRegisterOnlyTheProgramsClient) {
  constexpr int kStarts = 200, kAtOnce = 8;
  JackProbe watch("echotaps-test-watch", 0.1);
  ScratchDir dir;
  dir.write("keys", "0.02 q\n");
  int done = 0;
  std::string failures;
  const auto began = std::chrono::steady_clock::now();
  while (done < kStarts) {
    // A few at once: each start races the others for the server, as starts on a busy machine do.
    std::vector<std::unique_ptr<BackgroundRun>> runs;
    // `done` stands still while a batch is launched, so `done + k` is the number of the next
    // start. With 200 and 8 that makes 25 full batches; the second condition would cut the last
    // one short if the counts did not divide evenly.
    for (int k = 0; k < kAtOnce && done + k < kStarts; ++k)
      runs.push_back(
          std::make_unique<BackgroundRun>(dir.path(), std::vector<std::string>{},
                                          std::map<std::string, std::string>{{"ULTRASND", kUltrasnd},
                                                                             {"ECHOTAPS_LINE_IN", "device"},
                                                                             {"ECHOTAPS_LINE_OUT", "device"},
                                                                             {"ECHOTAPS_KEYS", dir.file("keys")}}));
    // Every run of the batch is collected before the next batch starts, so no more than kAtOnce
    // overlap.
    for (auto& run : runs) {
      const RunResult r = run->finish(20.0);
      // The length is checked before appending, so the text may pass 2000 characters by one
      // message.
      if (r.status != 0 && failures.size() < 2000)
        failures += "start " + std::to_string(done) + ": status " + std::to_string(r.status) + " " + r.err + "\n";
      ++done;
    }
    // Checked once a batch: a failure ends the test here, after the whole batch has been
    // collected.
    ASSERT_EQ(failures, "") << "after " << done << " starts";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  RecordProperty("seconds_for_200_starts", std::to_string(seconds));
  const auto clients = watch.clientsSeen();
  EXPECT_GE(clients.size(), static_cast<std::size_t>(kStarts)) << "every start joined the server";
  EXPECT_EQ(Strangers(clients), "") << "clients other than the program's own";
}

TEST_F(LiveJackStartTest, ARunOnJackRegistersOneClientWithTwoInputsAndTwoOutputs) {
  JackProbe watch("echotaps-test-watch", 0.1);
  ScratchDir dir;
  dir.write("keys", "1.0 q\n");
  BackgroundRun run(dir.path(), {},
                    {{"ULTRASND", kUltrasnd},
                     {"ECHOTAPS_LINE_IN", "device"},
                     {"ECHOTAPS_LINE_OUT", "device"},
                     {"ECHOTAPS_KEYS", dir.file("keys")}});
  const bool up = watch.waitConnected("echotaps:out_0", std::chrono::seconds(10));
  // Read before finish(), since a JACK client's ports vanish when it closes.
  const auto ins = watch.ports("echotaps:in_"), outs = watch.ports("echotaps:out_");
  const RunResult r = run.finish(20.0);
  // Asserted only after the run has ended, so that its error output can explain a missing port.
  ASSERT_TRUE(up) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ins, (std::vector<std::string>{"echotaps:in_0", "echotaps:in_1"}));
  EXPECT_EQ(outs, (std::vector<std::string>{"echotaps:out_0", "echotaps:out_1"}));
  // Exact equality: a second client, even a short-lived one, would add an entry and fail this.
  EXPECT_EQ(watch.clientsSeen(), std::vector<std::string>{"echotaps"});
}

}  // namespace
