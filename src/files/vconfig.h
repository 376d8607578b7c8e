#pragma once
// Voice configuration files.
#include <cstdio>

void fxReadVoiceAttribs(std::FILE* file);
void fxWriteVoiceAttribs(std::FILE* file);
