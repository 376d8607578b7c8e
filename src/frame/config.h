#pragma once
#include <cstdint>

#include "platform/ultra.h"

extern CardConfig config;
std::int16_t UltraGetCfg(CardConfig* cfg);
