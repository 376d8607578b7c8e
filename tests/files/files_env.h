#pragma once
// What the files tests run on: the PC's far heap and interrupt flag, and a few
// helpers for files and console text.
#include <cstdio>
#include <functional>
#include <string>

// A fresh PC with memoryKb of conventional memory for the far heap.
void FilesEnvStart(unsigned memoryKb = 640);
void FilesEnvStop();
unsigned long FilesEnvHeapInUse();
bool FilesEnvInterruptsOn();
void FilesEnvSetInterrupts(bool on);

// Everything fn prints on standard output.
std::string ConsoleOf(const std::function<void()>& fn);

// A file of its own under the test's temporary directory, holding text.
std::string WriteTempFile(const std::string& name, const std::string& text);
std::string ReadWholeFile(const std::string& path);

// An anonymous stream holding text, positioned at its start. Closed on scope exit.
class TextStream {
 public:
  explicit TextStream(const std::string& text);
  ~TextStream();
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};
