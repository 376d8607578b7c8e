// The scripts a newcomer runs: what they refuse, before they build anything.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct ScriptRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

ScriptRun RunScript(const std::string& command) {
  ScriptRun r;
  const std::string line = "cd '" + std::string(ECHOTAPS_SOURCE_DIR) + "' && " + command + " 2>&1 </dev/null";
  FILE* p = popen(line.c_str(), "r");
  if (!p) return r;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// Any length but whole seconds from 60 is refused with one line, and nothing is built or run.
TEST(SoakScript, RefusesALengthItCannotRunWithALine) {
  for (const char* n : {"0", "59", "-60", "abc", "90x", "1e3", "60.5", "''", "99999999"}) {
    SCOPED_TRACE(n);
    const ScriptRun r = RunScript(std::string("bash tools/soak.sh ") + n);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output.rfind("soak.sh: ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("from 60"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
  }
}

}  // namespace
