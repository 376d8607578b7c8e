#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "files_env.h"

std::string ConsoleOf(const std::function<void()>& fn) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps two test programs running at once (a plain and a
  // sanitized build) off each other's files.
  std::string file =
      "echotaps_files_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name() + "_" + name;
  for (char& c : file)
    if (c == '/') c = '_';
  std::string path = testing::TempDir() + file;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TextStream::TextStream(const std::string& text) : file_(std::tmpfile()) {
  if (!file_) throw std::runtime_error("tmpfile failed");
  std::fwrite(text.data(), 1, text.size(), file_);
  std::rewind(file_);
}

TextStream::~TextStream() { std::fclose(file_); }
