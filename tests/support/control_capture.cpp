#include "support/control_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace control_test {

void BeginCapture() {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
}

std::string EndCapture() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string WithoutClearScreen(std::string s) {
  const std::string cls = "\033[H\033[2J";
  if (s.rfind(cls, 0) == 0) s.erase(0, cls.size());
  return s;
}

}  // namespace control_test
