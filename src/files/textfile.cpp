#include "files/textfile.h"

std::FILE* fxOpenTextFile(const char* name) {
  std::FILE* file = std::fopen(name, "r");
  if (!file) return nullptr;
  // A directory opens for reading but its first read fails.
  const int c = std::fgetc(file);
  if (c == EOF && std::ferror(file)) {
    std::fclose(file);
    return nullptr;
  }
  if (c != EOF) std::ungetc(c, file);
  return file;
}
