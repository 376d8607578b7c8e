// The tokenizer on arbitrary bytes, with every room size a caller could pass.
// Input: [token room] [line room] [call pattern] then the stream's bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "files/fparse.h"
#include "fuzz_common.h"

namespace {

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A word as GetNextToken hands it out: a sign only directly before a digit
// (or alone, when the room was one), token characters after it.
void CheckToken(const char* buf, int room) {
  const std::size_t len = std::strlen(buf);
  FUZZ_CHECK(len >= 1 && len <= static_cast<std::size_t>(room));
  std::size_t i = 0;
  if (buf[0] == '+' || buf[0] == '-') {
    FUZZ_CHECK(len == 1 || IsDigit(buf[1]));
    i = 1;
  }
  for (; i < len; ++i) FUZZ_CHECK(IsTokenChar(buf[i]));
}

// A line: starts on a token character, holds no comment or message, and
// lost its trailing blanks. A NUL byte read into the line ends the string
// early, so what precedes it may end on a blank.
void CheckLine(const char* buf, int room, bool nulInText) {
  const std::size_t len = std::strlen(buf);
  FUZZ_CHECK(len <= static_cast<std::size_t>(room));
  if (len == 0) return;
  FUZZ_CHECK(IsTokenChar(buf[0]));
  for (std::size_t i = 0; i < len; ++i)
    FUZZ_CHECK(buf[i] != '\n' && buf[i] != '"' && buf[i] != ';' && buf[i] != '#');
  const char last = buf[len - 1];
  if (!nulInText) FUZZ_CHECK(last != ' ' && last != '\t' && last != '\r');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int tokenRoom = data[0] % 48;  // 0 (nothing fits) up to past the readers' 40
  const int lineRoom = data[1];        // 0 up to the LUT reader's 255
  const std::uint8_t pattern = data[2];
  std::vector<char> text(data + 3, data + size);
  const bool nulInText = !text.empty() && std::memchr(text.data(), '\0', text.size()) != nullptr;
  text.push_back('\0');  // fmemopen wants a non-empty buffer; the NUL is not read
  std::FILE* f = fmemopen(text.data(), text.size() - 1 ? text.size() - 1 : 1, "r");
  if (!f) return 0;
  if (text.size() == 1) std::fgetc(f);  // an empty stream

  // Exactly the room plus the terminator, so ASan sees a byte too far.
  auto token = std::make_unique<char[]>(tokenRoom + 1);
  auto line = std::make_unique<char[]>(lineRoom + 1);

  // A zero room reads nothing, so the number of calls is bounded, not the stream.
  const std::size_t maxCalls = 2 * size + 8;
  for (std::size_t call = 0; call < maxCalls; ++call) {
    const int op = (pattern >> (2 * (call % 4))) & 3;
    int r = 0;
    switch (op) {
      case 0:
        r = GetNextToken(f, token.get(), tokenRoom);
        FUZZ_CHECK(r == 0 || r == -1);
        if (r == -1 || tokenRoom == 0)
          FUZZ_CHECK(token[0] == '\0');
        else
          CheckToken(token.get(), tokenRoom);
        break;
      case 1:
        r = GetLn(f, line.get(), lineRoom);
        FUZZ_CHECK(r == 0 || r == -1);
        if (r == -1)
          FUZZ_CHECK(line[0] == '\0');
        else
          CheckLine(line.get(), lineRoom, nulInText);
        break;
      case 2: {
        std::int16_t v = 0;
        r = GetNextInt(f, &v);
        FUZZ_CHECK(r == 0 || r == -1);
        break;
      }
      default: {
        std::int32_t v = 0;
        r = GetNextLong(f, &v);
        FUZZ_CHECK(r == 0 || r == -1);
        break;
      }
    }
    if (r == -1) break;
  }
  std::fclose(f);

  // TokenNumber on any string, and on every word the stream holds.
  (void)TokenNumber(text.data());
  return 0;
}
