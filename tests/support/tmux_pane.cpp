#include "support/tmux_pane.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/audio_files.h"

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Pane::Pane(const ScratchDir& dir, int width, int height, const std::string& term, double inputSeconds)
    : socket_(dir.file("tmux.sock")) {
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, inputSeconds, {0.5, 1.5}, 0.5f));
  std::ofstream go(dir.file("go"));
  go << "#!/bin/sh\ncd " << ShellQuote(dir.path())
     << "\nexec env -u ECHOTAPS_KEYS -u ECHOTAPS_MIC_IN ULTRASND=" << kUltrasnd
     << " ECHOTAPS_LINE_IN=in.wav ECHOTAPS_LINE_OUT=out.wav " << ShellQuote(ECHOTAPS_BINARY) << " \"$@\"\n";
  go.close();
  chmod(dir.file("go").c_str(), 0755);
  const std::string setTerm = term.empty() ? "-u TERM" : "TERM=" + term;
  const std::string shell = "cd " + ShellQuote(dir.path()) + " && exec env " + setTerm +
                            " PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile -i";
  tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " " + ShellQuote(shell));
  tmux("set-option -g history-limit 10000");
  // The prompt is "$ "; the screen as captured has no blanks at the ends of its lines.
  started_ = waitFor([](const std::string& s) { return s.rfind("$", 0) == 0; }, 20s);
  if (!started_) std::fprintf(stderr, "tmux pane: [%s]\n", screen().c_str());
}

Pane::~Pane() { tmux("kill-server"); }

std::string Pane::tmux(const std::string& args) const {
  return ShellOutput("tmux -S " + ShellQuote(socket_) + " -f /dev/null " + args + " 2>/dev/null");
}
void Pane::type(const std::string& text) const { tmux("send-keys -l " + ShellQuote(text)); }
void Pane::key(const std::string& name) const { tmux("send-keys " + name); }
void Pane::line(const std::string& text) const {
  type(text);
  key("Enter");
}
std::string Pane::screen() const { return tmux("capture-pane -p"); }
std::string Pane::history() const { return tmux("capture-pane -p -S -"); }

bool Pane::waitFor(const std::function<bool(const std::string&)>& seen, std::chrono::seconds timeout,
                   bool wholeHistory) const {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (seen(wholeHistory ? history() : screen())) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool Pane::waitForText(const std::string& text, std::chrono::seconds timeout) const {
  return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout, true);
}

bool Pane::waitForLine(const std::string& text, std::chrono::seconds timeout) const {
  return waitFor(
      [&](const std::string& s) {
        for (const std::string& l : Lines(s))
          if (TrimRight(l) == text) return true;
        return false;
      },
      timeout, true);
}

int Pane::countLines(const std::string& text) const {
  int seen = 0;
  for (const std::string& l : Lines(history())) seen += TrimRight(l) == text;
  return seen;
}

void Pane::start(const std::string& args) const {
  line("./go" + (args.empty() ? "" : " " + args));
  ASSERT_TRUE(waitForText("negative polarity")) << history();
  std::this_thread::sleep_for(200ms);  // past its start, into the loop
}

void Pane::quit() const {
  key("q");
  ASSERT_TRUE(waitForLine("Thanks for using EchoTaps!")) << history();
  EXPECT_EQ(lastStatus(), 0);
}

int Pane::lastStatus() const {
  // A mark of its own, so that an earlier status line is not taken for this one.
  static int asked = 0;
  const std::string mark = "status" + std::to_string(++asked);
  line("echo \"[" + mark + " $?]\"");
  const std::regex status("^\\[" + mark + " ([0-9]+)\\]$");
  int result = -1;
  waitFor(
      [&](const std::string& s) {
        std::smatch m;
        for (const std::string& raw : Lines(s)) {
          const std::string l = TrimRight(raw);
          if (std::regex_match(l, m, status)) {
            result = std::stoi(m[1]);
            return true;
          }
        }
        return false;
      },
      kTimeout, true);
  return result;
}

}  // namespace testsupport
