// The plug-in in Debian's jalv on a JACK server of the test's own: its ports
// are the server's, and the dry signal comes back within a millisecond of the
// graph's own loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "adapters/cycle/lock_step.h"
#include "support/jack_probe.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

TEST(Jalv, ThePluginsPortsAreOnTheServer) {
  if (std::system("command -v jalv >/dev/null 2>&1 && command -v jack_lsp >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "jalv or jack_lsp is not installed (jalv, jackd2)";
  if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized plug-in loads only into a sanitized host";
#endif
  JackServer server(44100, 128);
  ScratchDir dir;
  ASSERT_EQ(std::system(("mkdir -p " + dir.file("lv2") + " && ln -s " ECHOTAPS_LV2_BUNDLE " " + dir.file("lv2") +
                         "/echotaps.lv2")
                            .c_str()),
            0);
  // jalv runs while its standard input is open; the ports are listed once they are all there.
  const std::string script =
      "export JACK_DEFAULT_SERVER=" + server.name() + " LV2_PATH=" + dir.file("lv2") +
      "; (sleep 10 | jalv -n etjalv urn:echotaps:lv2 >" + dir.file("log") + " 2>&1 & echo $! >" + dir.file("pid") +
      "); for i in $(seq 100); do jack_lsp 2>/dev/null | grep -q '^etjalv:midi_in$' && break;"
      " sleep 0.1; done; jack_lsp >" +
      dir.file("ports") + " 2>/dev/null; kill $(cat " + dir.file("pid") + ") 2>/dev/null; wait; exit 0\n";
  dir.write("run.sh", script);
  ASSERT_EQ(std::system(("bash " + dir.file("run.sh")).c_str()), 0);
  const std::string ports = dir.read("ports");
  for (const char* port : {"etjalv:in_l\n", "etjalv:in_r\n", "etjalv:out_l\n", "etjalv:out_r\n", "etjalv:midi_in\n"})
    EXPECT_NE(ports.find(port), std::string::npos) << port << "is not among\n" << ports << dir.read("log");
}

// jalv running the plug-in on the server, for as long as the object lives.
class Jalv {
 public:
  Jalv(ScratchDir& dir, const JackServer& server) : dir_(dir) {
    EXPECT_EQ(std::system(("mkdir -p " + dir.file("lv2") + " && ln -sfn " ECHOTAPS_LV2_BUNDLE " " + dir.file("lv2") +
                           "/echotaps.lv2")
                              .c_str()),
              0);
    // jalv runs while its standard input is open.
    dir.write("jalv.sh", "export JACK_DEFAULT_SERVER=" + server.name() + " LV2_PATH=" + dir.file("lv2") +
                             "; (sleep 60 | jalv -n etjalv urn:echotaps:lv2 >" + dir.file("jalv.log") +
                             " 2>&1 & echo $! >" + dir.file("jalv.pid") + ")\n");
    EXPECT_EQ(std::system(("bash " + dir.file("jalv.sh")).c_str()), 0);
  }
  ~Jalv() { (void)!std::system(("kill $(cat " + dir_.file("jalv.pid") + ") 2>/dev/null").c_str()); }
  Jalv(const Jalv&) = delete;
  Jalv& operator=(const Jalv&) = delete;

 private:
  ScratchDir& dir_;
};

std::size_t PeakAt(const std::vector<float>& x) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
  return best;
}

TEST(Jalv, TheDryRoundTripIsWithinAMillisecondOfTheGraphsLoop) {
  if (std::system("command -v jalv >/dev/null 2>&1") != 0) GTEST_SKIP() << "jalv is not installed";
  if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized plug-in loads only into a sanitized host";
#endif
  for (int period : {64, 256}) {
    SCOPED_TRACE("period " + std::to_string(period));
    JackServer server(44100, period);
    ScratchDir dir;
    Jalv jalv(dir, server);
    JackProbe probe("probe", 4.0);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = probe.ports("etjalv:out_l").size() == 1 && probe.ports("etjalv:in_l").size() == 1;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << dir.read("jalv.log");
    for (const auto& p : probe.ports("etjalv:")) probe.disconnectAll(p);
    // The click through the plug-in on the first input, straight back on the second: the graph's own loop.
    probe.connect(probe.port("out"), "etjalv:in_l");
    probe.connect("etjalv:out_l", probe.port("in_1"));
    probe.connect(probe.port("out"), probe.port("in_2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the program's start
    std::vector<float> click(static_cast<std::size_t>(0.5 * 44100), 0.0f);
    click[static_cast<std::size_t>(0.3 * 44100)] = 0.8f;
    probe.start(click);
    for (int i = 0; i < 100 && probe.framesDone() < static_cast<std::int64_t>(click.size()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<float> through = probe.recorded(0), loop = probe.recorded(1);
    ASSERT_GE(through.size(), click.size());
    const std::size_t at = PeakAt(through), ref = PeakAt(loop);
    ASSERT_GT(std::fabs(through[at]), 0.4f) << "no click came back through the plug-in";
    const long net = static_cast<long>(at) - static_cast<long>(ref);
    std::printf("same-cycle latency at period %d: %ld frames net of the graph's loop\n", period, net);
    std::fflush(stdout);  // before the next server's fork
    EXPECT_LE(net, 44) << "more than a millisecond";
    // As late as the plug-in says it is.
    EXPECT_NEAR(static_cast<double>(net),
                static_cast<double>(adapters::LockStep::LatencyFrames(44100, machine::Converters::LowDelay)), 1.0);
  }
}

}  // namespace
