#pragma once
// The program at a real terminal, as a person uses it: tmux gives a pane of a
// chosen size with a shell in it; a test types the command line and the keys
// (send-keys) and reads the screen and its history (capture-pane). Files are on
// the jacks, so no audio device is needed. Every wait polls the screen.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace testsupport {

std::string ShellQuote(const std::string& s);
// What a command prints on its standard output.
std::string ShellOutput(const std::string& command);
bool HaveTmux();
std::vector<std::string> Lines(const std::string& text);
std::string TrimRight(std::string s);

// A tmux server of the test's own (its socket in the scratch folder) with one
// pane running a plain shell, and a script `./go` in the scratch folder that
// starts echotaps with files on its jacks. An empty term leaves TERM unset.
class Pane {
 public:
  static constexpr std::chrono::seconds kTimeout{30};

  Pane(const ScratchDir& dir, int width, int height, const std::string& term, double inputSeconds = 120);
  ~Pane();
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  bool started() const { return started_; }
  std::string tmux(const std::string& args) const;
  void type(const std::string& text) const;
  void key(const std::string& name) const;
  void line(const std::string& text) const;
  std::string screen() const;
  std::string history() const;

  bool waitFor(const std::function<bool(const std::string&)>& seen, std::chrono::seconds timeout = kTimeout,
               bool wholeHistory = false) const;
  bool waitForText(const std::string& text, std::chrono::seconds timeout = kTimeout) const;
  // A whole line of the screen or its history equal to text (blanks at its end aside).
  bool waitForLine(const std::string& text, std::chrono::seconds timeout = kTimeout) const;
  // How many lines of the screen and its history equal text (blanks at their ends aside).
  int countLines(const std::string& text) const;

  // Starts the program from the shell and waits until it reads keys.
  void start(const std::string& args = "") const;
  // Quits with 'q' and waits for the shell, which sees status 0.
  void quit() const;
  // The shell's status for the command that ended last, once the shell is back.
  int lastStatus() const;

 private:
  std::string socket_;
  bool started_ = false;
};

}  // namespace testsupport
