#include "adapters/keys/key_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "adapters/keys/key_script.h"
#include "adapters/settings/shown.h"

namespace adapters {

namespace {

using machine::CardTime;

bool Printable(std::uint8_t b) { return b >= 0x20 && b < 0x7f; }

// The script lines for bytes that all arrived at `time`.
std::string ScriptLines(CardTime time, const std::vector<std::uint8_t>& bytes) {
  const std::string at = ScriptTime(time);
  std::string lines;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t j = i;
    while (j < bytes.size() && Printable(bytes[j])) ++j;
    if (j > i && j < bytes.size() && bytes[j] == 13) {
      lines +=
          at + " Line " +
          std::string(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.begin() + static_cast<std::ptrdiff_t>(j)) +
          "\n";
      i = j + 1;
      continue;
    }
    std::size_t used = 1;
    lines += at + " " + KeyName(bytes.data() + i, bytes.size() - i, used) + "\n";
    i += used;
  }
  return lines;
}

class LoggedKeys final : public machine::KeySource {
 public:
  LoggedKeys(std::unique_ptr<KeySource> keys, const std::string& path, std::FILE* err, std::FILE* to)
      : keys_(std::move(keys)), path_(path), err_(err), owned_(!to) {
    file_ = to ? to : std::fopen(path.c_str(), "w");
    if (!file_) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
    put("# EchoTaps key log: ECHOTAPS_KEYS=" + path + " plays these keys again\n");
  }
  ~LoggedKeys() override {
    if (!file_) return;
    if (!owned_) {
      std::fflush(file_);
      return;
    }
    const bool failed = std::fclose(file_) != 0;
    file_ = nullptr;
    if (failed) fail();
  }

  void collect(CardTime now, std::deque<std::uint8_t>& out) override {
    const std::size_t before = out.size();
    if (keys_) keys_->collect(now, out);
    if (out.size() == before || !file_) return;
    put(ScriptLines(now, std::vector<std::uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(before), out.end())));
  }
  bool exhausted(CardTime now) const override { return !keys_ || keys_->exhausted(now); }
  bool interactive() const override { return keys_ && keys_->interactive(); }
  CardTime nextArrival() const override { return keys_ ? keys_->nextArrival() : machine::kNever; }
  bool quitRequested() const override { return keys_ && keys_->quitRequested(); }

 private:
  // Each batch goes out at once, so that a run that ends abruptly keeps its keys.
  void put(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
      const int saved = errno;
      if (owned_) std::fclose(file_);
      file_ = nullptr;
      errno = saved;
      fail();
    }
  }
  void fail() {
    std::fprintf(err_, "ECHOTAPS_KEYLOG: cannot write '%s': %s; the key log stops here\n", Shown(path_).c_str(),
                 std::strerror(errno));
    std::fflush(err_);
  }

  std::unique_ptr<KeySource> keys_;
  std::string path_;
  std::FILE* err_;
  bool owned_;
  std::FILE* file_ = nullptr;
};

}  // namespace

std::unique_ptr<machine::KeySource> LogKeys(std::unique_ptr<machine::KeySource> keys, const std::string& path,
                                            std::FILE* err) {
  return std::make_unique<LoggedKeys>(std::move(keys), path, err, nullptr);
}

std::unique_ptr<machine::KeySource> LogKeysTo(std::unique_ptr<machine::KeySource> keys, const std::string& path,
                                              std::FILE* err, std::FILE* to) {
  return std::make_unique<LoggedKeys>(std::move(keys), path, err, to);
}

}  // namespace adapters
