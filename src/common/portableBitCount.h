// Software popcount, for the portable kernels: without a popcount instruction
// the compiler's builtin becomes a library call.
#pragma once

#include <cstdint>

namespace lithoscope {

inline std::uint64_t portableBitCount(std::uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return (v * 0x0101010101010101ULL) >> 56;
}

}  // namespace lithoscope
