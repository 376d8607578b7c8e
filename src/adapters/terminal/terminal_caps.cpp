#include "adapters/terminal/terminal_caps.h"

#include <cstdlib>
#include <string>

// Last: terminfo's header defines macros with common names.
#include <curses.h>
#include <term.h>

namespace adapters {

namespace {

// A capability's string, or empty when the terminal has none.
std::string Cap(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  return s;
}

// Without the padding delays ($<5>, $<50/>): no terminal on a line slow
// enough to need them is driven here.
std::string WithoutPadding(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '<') {
      const std::size_t end = s.find('>', i);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

TerminalCaps ReadTerminalCaps(int fd) {
  TerminalCaps caps;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return caps;
  int error = 0;
  if (setupterm(term, fd, &error) != OK) return caps;
  caps.keepsStatusRow = !Cap("cup").empty() && !Cap("sc").empty() && !Cap("rc").empty() && !Cap("csr").empty() &&
                        !Cap("il1").empty() && !Cap("el").empty();
  caps.clear = WithoutPadding(Cap("clear"));
  del_curterm(cur_term);
  return caps;
}

}  // namespace adapters
