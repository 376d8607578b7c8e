#pragma once
// Opening the program's text files (configuration and LUT files) for reading.
#include <cstdio>

// fopen(name, "r"), except that a name which opens but cannot be read (a
// directory, on this system) counts as one that cannot be opened: null.
std::FILE* fxOpenTextFile(const char* name);
