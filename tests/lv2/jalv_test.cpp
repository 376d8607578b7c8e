// The plug-in in Debian's jalv on a JACK server of the test's own: its ports
// are the server's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
