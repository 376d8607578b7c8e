#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace machine {

// What a jack is wired to.
struct JackSetting {
  enum class Kind { None, File, Device } kind = Kind::None;
  std::string name;  // file path, or the device name filter (may be empty)
};

struct CardSetting {
  bool present = true;
  std::uint16_t port = 0x220;
  std::uint32_t dramKb = 1024;
  double dry = 1.0;
  bool timers = true;  // false: a faulty card whose timers never expire
};

struct PcSetting {
  std::uint32_t memoryKb = 640;
  bool vds = false;
};

struct Settings {
  JackSetting lineIn{JackSetting::Kind::Device, ""};
  JackSetting micIn{JackSetting::Kind::None, ""};
  JackSetting lineOut{JackSetting::Kind::Device, ""};
  std::string keysPath;  // empty: the terminal, or standard input when it is not one
  CardSetting card;
  PcSetting pc;
};

// A setting that cannot be used: the message names the variable and the problem.
class SettingsError : public std::runtime_error {
 public:
  SettingsError(const std::string& variable, const std::string& problem)
      : std::runtime_error(variable + ": " + problem), variable_(variable) {}
  const std::string& variable() const { return variable_; }

 private:
  std::string variable_;
};

// Reads ECHOTAPS_LINE_IN, ECHOTAPS_MIC_IN, ECHOTAPS_LINE_OUT, ECHOTAPS_KEYS,
// ECHOTAPS_CARD and ECHOTAPS_PC through lookup (getenv in the program).
// Throws SettingsError. Files are not opened here.
Settings ReadSettings(const std::function<const char*(const char*)>& lookup);

}  // namespace machine
