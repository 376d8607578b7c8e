#pragma once
#include <cstdint>

namespace machine {

// Which inner loops the machine's hot paths run (the card's per-voice and
// steady mixers, the input decimator): Best takes the AVX2 kernels where the
// CPU has them, Portable never does. Both give the same bits; Portable is the
// reference the vector kernels are held to, and what a CPU without AVX2 runs.
enum class Kernels : std::uint8_t { Best, Portable };

// True when the AVX2 kernels run under `choice` on this CPU.
bool RunsAvx2(Kernels choice);
// True when the AVX-512 kernels (F and BW) run too.
bool RunsAvx512(Kernels choice);

}  // namespace machine
