#pragma once
// The plug-in's names, for the engine, the loader and the tests.
#include <cstddef>

namespace lv2host {

#define ECHOTAPS_LV2_URI "urn:echotaps:lv2"
inline constexpr const char* kUriPlugin = ECHOTAPS_LV2_URI;
inline constexpr const char* kUriArguments = ECHOTAPS_LV2_URI "#arguments";
inline constexpr const char* kUriConfiguration = ECHOTAPS_LV2_URI "#configuration";
inline constexpr const char* kUriLut = ECHOTAPS_LV2_URI "#lut";
inline constexpr const char* kUriMidiMap = ECHOTAPS_LV2_URI "#midiMap";
inline constexpr const char* kUriCard = ECHOTAPS_LV2_URI "#card";
inline constexpr const char* kUriPc = ECHOTAPS_LV2_URI "#pc";
inline constexpr const char* kUriKernels = ECHOTAPS_LV2_URI "#kernels";

// The preset control's values 1 to 5, as data/presets/ ships them (0: none).
inline constexpr const char* kPresets[] = {"slapback", "pingpong", "dotted-eighth", "doubler", "inverted-comb"};
inline constexpr std::size_t kPresetCount = sizeof kPresets / sizeof kPresets[0];

}  // namespace lv2host
