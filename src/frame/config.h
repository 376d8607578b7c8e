#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/ultra.h"

extern CardConfig config;
std::int16_t UltraGetCfg(CardConfig* cfg);

// Room for one ULTRASND value as typed, with its terminating zero.
constexpr std::size_t kCfgTypedRoom = 32;
// The ULTRASND values UltraGetCfg found too wide for their 16-bit fields, as
// typed, one per field in the order of CardConfig; empty where the value fits.
extern char CfgTooWide[5][kCfgTypedRoom];
