#pragma once
// Words, numbers, comments, message lines and lines from text files.
#include <cstdint>
#include <cstdio>

int GetNextToken(std::FILE* file, char* buf, int n);
int GetLn(std::FILE* file, char* buf, int n);
int GetNextInt(std::FILE* file, std::int16_t* value);
int GetNextLong(std::FILE* file, std::int32_t* value);

// The 32-bit value of a number token (leading sign and digits; the rest ignored).
std::int32_t TokenNumber(const char* token);
