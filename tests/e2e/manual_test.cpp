// The manual page: it renders without a warning, and names every setting the
// machine reads (and README's table lists) and every key of the program's key
// table, as the help screen shows them and a key script spells them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/keys/key_script.h"
#include "adapters/settings/settings.h"
#include "support/program_run.h"

namespace {

using testsupport::RunEchoTaps;
using testsupport::ScratchDir;

const std::string kManual = std::string(ECHOTAPS_SOURCE_DIR) + "/docs/echotaps.1";

struct Command {
  int status = -1;
  std::string out;
};

Command Shell(const std::string& line) {
  Command c;
  FILE* p = popen((line + " </dev/null").c_str(), "r");
  if (!p) return c;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  const int raw = pclose(p);
  c.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return c;
}

// The page as man shows it, unhyphenated and on lines wide enough not to break
// a name, cut into its sections by their headings.
std::map<std::string, std::string> RenderedSections() {
  const Command man = Shell("MANWIDTH=400 man --nh --nj -l '" + kManual + "' 2>&1");
  EXPECT_EQ(man.status, 0) << "man -l cannot render the page (is man-db installed?): " << man.out;
  std::map<std::string, std::string> sections;
  std::istringstream lines(man.out);
  std::string line, current;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ') {
      current = line;
      continue;
    }
    sections[current] += line + "\n";
  }
  return sections;
}

bool NamesWord(const std::string& text, const std::string& word) {
  const std::string before = " \n,(", after = " \n,)";
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool startOk = at == 0 || before.find(text[at - 1]) != std::string::npos;
    const std::size_t end = at + word.size();
    const bool endOk = end == text.size() || after.find(text[end]) != std::string::npos;
    if (startOk && endOk) return true;
  }
  return false;
}

TEST(Manual, RendersWithoutAWarning) {
  const Command groff = Shell("groff -man -ww -z '" + kManual + "' 2>&1");
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.out, "");
  const auto sections = RenderedSections();
  for (const char* s : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "KEYS", "SCREEN",
                        "EXIT STATUS", "EXAMPLES", "THE EMULATED PC"})
    EXPECT_TRUE(sections.count(s)) << "no section " << s;
}

TEST(Manual, NamesEverySettingTheMachineReadsAndReadmeLists) {
  std::set<std::string> names = {"ULTRASND"};
  adapters::ReadSettings([&](const char* name) -> const char* {
    names.insert(name);
    return nullptr;
  });
  std::ifstream readme(std::string(ECHOTAPS_SOURCE_DIR) + "/README.md");
  std::string line;
  std::size_t listed = 0;
  while (std::getline(readme, line)) {
    if (line.rfind("| `ECHOTAPS_", 0) != 0 && line.rfind("| `ULTRASND", 0) != 0) continue;
    names.insert(line.substr(3, line.find('`', 3) - 3));
    ++listed;
  }
  EXPECT_GE(listed, 10u) << "README's settings table not found";
  const std::string environment = RenderedSections()["ENVIRONMENT"];
  for (const std::string& name : names) {
    // Each setting is a paragraph of its own, its name the tag.
    EXPECT_NE(environment.find("\n       " + name + "\n"), std::string::npos) << name;
  }
}

// The program's key table: how the help screen shows each entry, and the key
// script's names for the keys it stands for.
struct KeyEntry {
  const char* help;
  std::vector<std::string> keys;
};

const KeyEntry kKeyTable[] = {
    {"<Up|Down Arrows>", {"Up", "Down"}},
    {"Ctrl-<Up|Down Arrows>", {"Ctrl-Up", "Ctrl-Down"}},
    {"<Right|Left Arrows>", {"Right", "Left"}},
    {"Ctrl-<Right|Left Arrows>", {"Ctrl-Right", "Ctrl-Left"}},
    {"<Page Up|Down>", {"PgUp", "PgDn"}},
    {"<Insert|Delete>", {"Ins", "Del"}},
    {"<Space>", {"Space"}},
    {"0,1,2,3,4,5,6,7,8,9", {"0", "9"}},
    {"'+'|'-'", {"+", "-"}},
    {"'*'|'/'", {"*", "/"}},
    {"'>'|'<'", {">", "<"}},
    {"'b', 'B'", {"b", "B"}},
    {"'c', 'C'", {"c", "C"}},
    {"'d', 'D'", {"d", "D"}},
    {"'l', 'L'", {"l", "L"}},
    {"'m', 'M'", {"m", "M"}},
    {"Alt-'M'", {"Alt-M"}},
    {"'p', 'P'", {"p", "P"}},
    {"<ESC>, 'q', 'Q'", {"Esc", "q", "Q"}},
    {"'?'", {"?", "h", "H"}},
};

TEST(Manual, NamesEveryKeyOfTheKeyTable) {
  // The help screen's entries, each "KEYS   what it does", are the table's.
  ScratchDir dir;
  dir.write("keys", "0.1 ?\n0.2 q\n");
  const auto r = RunEchoTaps(dir.path(), {}, {{"ECHOTAPS_KEYS", dir.file("keys")}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t header = r.out.find("KeyStroke   What it does\n\n");
  ASSERT_NE(header, std::string::npos) << r.out;
  std::set<std::string> shown;
  std::istringstream help(r.out.substr(header + 27));
  std::string line;
  while (std::getline(help, line) && line.find("   ") != std::string::npos) {
    const std::size_t from = line.find_first_not_of(' ');
    shown.insert(line.substr(from, line.find("   ", from) - from));
  }
  std::set<std::string> table;
  for (const KeyEntry& e : kKeyTable) table.insert(e.help);
  EXPECT_EQ(shown, table) << "the help screen and this table differ";

  const std::string keys = RenderedSections()["KEYS"];
  for (const KeyEntry& e : kKeyTable) {
    for (const std::string& k : e.keys) {
      SCOPED_TRACE(k);
      EXPECT_NO_THROW(adapters::KeyBytes(k)) << "not a key script's name";
      EXPECT_TRUE(NamesWord(keys, k)) << "the manual's KEYS do not name it";
    }
  }
}

// cmake --install puts the page where man finds it, and the program with its
// module, the guide and the presets beside it.
TEST(Manual, InstalledWhereManFindsIt) {
  ScratchDir prefix;
  const Command install =
      Shell("cmake --install '" + std::string(ECHOTAPS_BUILD_DIR) + "' --prefix '" + prefix.path() + "' 2>&1");
  ASSERT_EQ(install.status, 0) << install.out;
  for (const char* f : {"share/man/man1/echotaps.1", "bin/echotaps", "bin/echotaps-live.so",
                        "share/doc/echotaps/guide.md", "share/echotaps/presets/slapback.cfg"})
    EXPECT_TRUE(prefix.exists(f)) << f;
  const Command man = Shell("MANPATH='" + prefix.file("share/man") + "' MANWIDTH=200 man --nj echotaps 2>&1");
  EXPECT_EQ(man.status, 0) << man.out;
  EXPECT_NE(man.out.find("echotaps - real-time multi-tap digital delay"), std::string::npos) << man.out;
  const Command help = Shell("'" + prefix.file("bin/echotaps") + "' -h 2>&1");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("echotaps [-c <filename>]"), std::string::npos) << help.out;
}

}  // namespace
