#pragma once
// Captures what the program prints to standard output.
#include <string>

namespace control_test {

void BeginCapture();
std::string EndCapture();
// The clear-screen sequence appears only on a terminal; the text after it is what counts.
std::string WithoutClearScreen(std::string s);

}  // namespace control_test
