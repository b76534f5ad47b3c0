// The yardstick of the cell counts' speed: one pass reading a block of memory
// at the machine's bandwidth, every thread ORing its contiguous share of the
// words (the loop vectorises; nothing is written but the result). threads 0:
// one per processor, shrunk by OpenMP to those a busy host leaves idle (a few
// threads reach the bandwidth; a full team on a busy host waits for its last).
#include <omp.h>

#include <cstdint>

extern "C" std::uint64_t readingPass(const std::uint64_t* words, std::int64_t count, int threads) {
    const int was = omp_get_dynamic();
    omp_set_dynamic(threads == 0);
    std::uint64_t result = 0;
#pragma omp parallel for schedule(static) num_threads(threads > 0 ? threads : omp_get_num_procs()) \
    reduction(| : result)
    for (std::int64_t i = 0; i < count; ++i) {
        result |= words[i];
    }
    omp_set_dynamic(was);
    return result;
}
