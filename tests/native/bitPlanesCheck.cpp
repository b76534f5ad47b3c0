// ctypes entry points around the bit-plane pair counts at a chosen kernel
// level, with a plain scalar count to compare them with.
#include "correlation/bitPlanes/bitPlanes.h"
#include "kernelLevelCap.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <vector>

using lithoscope::KernelOffset;

namespace {

std::vector<KernelOffset> offsetList(const std::int32_t* entries, std::int64_t count) {
    std::vector<KernelOffset> offsets(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) {
        offsets[static_cast<std::size_t>(k)] = {entries[4 * k], entries[4 * k + 1], entries[4 * k + 2], entries[4 * k + 3]};
    }
    return offsets;
}

bool alwaysStop() { return true; }

}  // namespace

extern "C" {

// 1 when this CPU executes the kernels of `level`.
int bitPlanesLevelExecutable(int level) { return KernelLevelCap(level).executable() ? 1 : 0; }

// The level the kernels run at when no test caps it.
int bitPlanesChosenLevel() { return static_cast<int>(lithoscope::chosenIsaLevel()); }

// Adds the counts at kernel level `level` into pairs[0 … shells − 1]. Returns
// 0, −1 on an exception, or −2 when this CPU cannot execute the level.
int bitPlanesCount(const std::uint8_t* nonzero, std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t step,
                   std::int64_t hz, std::int64_t hy, std::int64_t hx, const std::int32_t* entries,
                   std::int64_t offsetCount, std::int64_t shells, int level, int teamSize, std::uint64_t* pairs) {
    const KernelLevelCap cap(level);
    if (!cap.executable()) {
        return -2;
    }
    try {
        lithoscope::StopSignal stop;
        std::vector<std::uint64_t> counts(pairs, pairs + shells);
        lithoscope::countNonzeroPairs(nonzero, Z, Y, X, step, {hz, hy, hx}, offsetList(entries, offsetCount),
                                      teamSize, stop, counts);
        std::copy(counts.begin(), counts.end(), pairs);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

// As bitPlanesCount with a stop asked for at the first poll; returns 1 when
// the signal reports the stop afterwards.
int bitPlanesCountStopped(const std::uint8_t* nonzero, std::int64_t Z, std::int64_t Y, std::int64_t X,
                          std::uint64_t step, std::int64_t hz, std::int64_t hy, std::int64_t hx,
                          const std::int32_t* entries, std::int64_t offsetCount, std::int64_t shells, int level,
                          int teamSize, std::uint64_t* pairs) {
    const KernelLevelCap cap(level);
    if (!cap.executable()) {
        return -2;
    }
    lithoscope::StopSignal stop(alwaysStop, std::chrono::milliseconds(0));
    std::vector<std::uint64_t> counts(pairs, pairs + shells);
    lithoscope::countNonzeroPairs(nonzero, Z, Y, X, step, {hz, hy, hx}, offsetList(entries, offsetCount), teamSize,
                                  stop, counts);
    std::copy(counts.begin(), counts.end(), pairs);
    try {
        stop.throwIfStopped();
    } catch (const lithoscope::Stopped&) {
        return 1;
    }
    return 0;
}

// The plain count: every centre, every offset.
void bitPlanesReference(const std::uint8_t* nonzero, std::int64_t Z, std::int64_t Y, std::int64_t X,
                        std::uint64_t step, std::int64_t hz, std::int64_t hy, std::int64_t hx,
                        const std::int32_t* entries, std::int64_t offsetCount, std::uint64_t* pairs) {
    const auto s = static_cast<std::int64_t>(step);
    for (std::int64_t cz = hz; cz < Z - hz; cz += s) {
        for (std::int64_t cy = hy; cy < Y - hy; cy += s) {
            for (std::int64_t cx = hx; cx < X - hx; cx += s) {
                for (std::int64_t k = 0; k < offsetCount; ++k) {
                    const std::int32_t* o = entries + 4 * k;
                    if (nonzero[(cz * Y + cy) * X + cx] != 0 && nonzero[((cz + o[0]) * Y + cy + o[1]) * X + cx + o[2]] != 0) {
                        ++pairs[o[3]];
                    }
                }
            }
        }
    }
}
}
