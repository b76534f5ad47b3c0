// Scalar pair-count kernel with the hardware popcount instruction.
#include "pairCountKernels.h"

#if defined(__x86_64__) || defined(__i386__)

#pragma GCC target("popcnt")

namespace lithoscope {
namespace pairCountKernels {

namespace {

// Fixed stream counts let the compiler unroll the two inner loops. Each word is read in place, so
// a run of any length needs no separate tail, and zero words give 0.
template <int centreCount, int partnerCount>
std::uint64_t countCross(const Run& run, std::int64_t words) {
    std::uint64_t total = 0;
    for (std::int64_t w = 0; w < words; ++w) {
        for (int i = 0; i < centreCount; ++i) {
            const std::uint64_t centre = run.centres[i][w];
            for (int j = 0; j < partnerCount; ++j) {
                total += static_cast<std::uint64_t>(__builtin_popcountll(centre & run.partners[j][w]));
            }
        }
    }
    return total;
}

}  // namespace

// Picks the instance matching the run's stream counts; a count other than 2 is taken as 1, leaving
// the second pointer unread.
std::uint64_t countPopcount(const Run& run, std::int64_t words) {
    if (run.centreCount == 2) {
        return run.partnerCount == 2 ? countCross<2, 2>(run, words) : countCross<2, 1>(run, words);
    }
    return run.partnerCount == 2 ? countCross<1, 2>(run, words) : countCross<1, 1>(run, words);
}

}  // namespace pairCountKernels
}  // namespace lithoscope

#endif
