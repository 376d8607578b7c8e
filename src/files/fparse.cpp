// FPARSE: the lexical rules shared by the LUT file and the configuration file.
// The stream's single push-back character is the only state kept between calls.
#include "files/fparse.h"

#include <cstdint>
#include <cstdio>

static int IsTokenChar(int c) {
  // Explicit ranges: bytes of 128 and up separate, whatever the locale says.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

static int IsDigit(int c) { return c >= '0' && c <= '9'; }

static int IsSign(int c) { return c == '+' || c == '-'; }

static int IsCommentStart(int c) { return c == ';' || c == '#'; }

// Leading sign and digits as a 32-bit number; the rest of the token is ignored.
// Overlong digit runs wrap as the 32-bit arithmetic would.
static std::uint32_t TokenValue(const char* token) {
  int negative = 0;
  if (IsSign(*token)) {
    negative = *token == '-';
    ++token;
  }
  std::uint32_t value = 0;
  while (IsDigit(*token)) {
    value = value * 10u + static_cast<std::uint32_t>(*token - '0');
    ++token;
  }
  return negative ? 0u - value : value;
}

int GetNextToken(std::FILE* file, char* buf, int n) {
  buf[0] = '\0';
  if (n <= 0) return 0;

  int c;
  int signLookahead = 0;  // the digit after a sign sits in the push-back slot
  for (;;) {
    c = std::getc(file);
    if (c == EOF) return -1;
    if (IsTokenChar(c)) break;
    if (IsSign(c)) {
      int next = std::getc(file);
      if (next != EOF) std::ungetc(next, file);
      if (IsDigit(next)) {
        signLookahead = 1;
        break;
      }
      continue;
    }
    if (IsCommentStart(c)) {
      do c = std::getc(file);
      while (c != '\n' && c != EOF);
      if (c == EOF) return -1;
      continue;
    }
    if (c == '"') {
      do {
        c = std::getc(file);
        if (c != EOF) std::printf("%1c", c);
      } while (c != '\n' && c != EOF);
      if (c == EOF) {
        std::printf("\n");
        return -1;
      }
      continue;
    }
  }

  int stored = 0;
  buf[stored++] = static_cast<char>(c);
  while (stored < n) {
    c = std::getc(file);
    signLookahead = 0;
    if (!IsTokenChar(c)) {
      if (c != EOF) std::ungetc(c, file);
      break;
    }
    buf[stored++] = static_cast<char>(c);
  }
  // A cut word: the blank keeps its rest a separate token. When the slot
  // already holds the digit after a lone sign, that digit does the same job.
  if (stored == n && !signLookahead) std::ungetc(' ', file);
  buf[stored] = '\0';
  return 0;
}

int GetLn(std::FILE* file, char* buf, int n) {
  buf[0] = '\0';

  int c;
  do c = std::getc(file);
  while (c != EOF && c != '\n' && c != '"' && !IsCommentStart(c) && !IsTokenChar(c));
  if (c == EOF) return -1;

  int stored = 0;
  while (stored < n && c != EOF && c != '\n' && c != '"' && !IsCommentStart(c)) {
    buf[stored++] = static_cast<char>(c);
    c = std::getc(file);
  }

  int message = c == '"';
  while (c != '\n' && c != EOF) {
    c = std::getc(file);
    if (c == EOF) {
      if (message) std::printf("\n");
    } else if (c == '"') {
      message = 1;
    } else if (message) {
      std::printf("%1c", c);
    }
  }

  // A carriage return left by a DOS-written file counts as trailing blank.
  while (stored > 0 && (buf[stored - 1] == ' ' || buf[stored - 1] == '\t' || buf[stored - 1] == '\r'))
    --stored;
  buf[stored] = '\0';
  return 0;
}

static int GetNextNumber(std::FILE* file, int room, std::uint32_t* value) {
  char token[12];
  for (;;) {
    if (GetNextToken(file, token, room) == -1) return -1;
    if (IsDigit(token[0]) || IsSign(token[0])) {
      *value = TokenValue(token);
      return 0;
    }
  }
}

int GetNextInt(std::FILE* file, std::int16_t* value) {
  std::uint32_t v;
  if (GetNextNumber(file, 6, &v) == -1) return -1;
  *value = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
  return 0;
}

int GetNextLong(std::FILE* file, std::int32_t* value) {
  std::uint32_t v;
  if (GetNextNumber(file, 11, &v) == -1) return -1;
  *value = static_cast<std::int32_t>(v);
  return 0;
}

// The value of a number token, for readers that take tokens themselves.
std::int32_t TokenNumber(const char* token) { return static_cast<std::int32_t>(TokenValue(token)); }
