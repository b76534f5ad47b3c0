/*
 * Turns packed bit rows into lists of runs and computes from them how many set voxels of one row
 * meet set voxels of another at every shift along x. The calls must come in order: countRowRuns
 * sets the sizes and row offsets, findRowRuns fills the bounds through them, and countRunOverlaps
 * reads both. Rows are handled in parallel in the first two, lines (dz, dy) in the last, which
 * hands each finished line to the emit callback on the worker that computed it.
 */
#include "twoPoint/maskRuns.h"

#include "common/teamWork.h"

#include <algorithm>
#include <vector>

namespace lithoscope {

namespace {

// Bit b of the result: the run state changes between x − 1 and x = 64w + b,
// `inside` being the state before the word.
inline std::uint64_t edgesOf(std::uint64_t word, bool inside) {
    // Word 0110 in binary with inside false gives 1010: edges at bits 1 and 3, the run [1, 3).
    return word ^ ((word << 1) | (inside ? 1 : 0));
}

}  // namespace

// Bits past the row's end must be clear, so that a run reaching it closes with an edge exactly
// there.
void countRowRuns(const std::uint64_t* packed, std::int64_t Z, std::int64_t Y, std::int64_t rowWords, int team,
                  RowRuns& runs) {
    runs.Z = Z;
    runs.Y = Y;
    const std::int64_t rows = Z * Y;
    runs.start.assign(static_cast<std::size_t>(rows) + 1, 0);
    runs.bounds.clear();
    parallelFor(team, rows, 64, [&](std::int64_t row) {
        const std::uint64_t* words = packed + row * rowWords;
        std::uint64_t edges = 0;
        bool inside = false;
        for (std::int64_t w = 0; w < rowWords; ++w) {
            edges += static_cast<std::uint64_t>(__builtin_popcountll(edgesOf(words[w], inside)));
            inside = (words[w] >> 63) != 0;
        }
        // Each run has two edges, except one still open after the last word, which gets its
        // missing end added here. The count goes to row + 1, so each worker writes its own entry.
        runs.start[static_cast<std::size_t>(row) + 1] = (edges + (inside ? 1 : 0)) / 2;
    });
    // Serial prefix sum: counts 1, 2, 0 turn start into 0, 1, 3, 3, and squaredRuns becomes 1 + 4
    // + 0 = 5.
    runs.squaredRuns = 0;
    for (std::int64_t row = 0; row < rows; ++row) {
        const std::uint64_t count = runs.start[static_cast<std::size_t>(row) + 1];
        runs.squaredRuns += count * count;
        runs.start[static_cast<std::size_t>(row) + 1] = runs.start[static_cast<std::size_t>(row)] + count;
    }
}

void findRowRuns(const std::uint64_t* packed, std::int64_t X, std::int64_t rowWords, int team, RowRuns& runs) {
    const std::int64_t rows = runs.Z * runs.Y;
    runs.bounds.assign(2 * runs.start.back(), 0);
    parallelFor(team, rows, 64, [&](std::int64_t row) {
        const std::uint64_t* words = packed + row * rowWords;
        // Each row writes only its own slice, two bounds per run. The packed words must therefore
        // be the ones countRowRuns saw, or the slices would not fit.
        std::int32_t* bound = runs.bounds.data() + 2 * runs.start[static_cast<std::size_t>(row)];
        bool inside = false;
        for (std::int64_t w = 0; w < rowWords; ++w) {
            // Clearing the lowest set bit each time yields edges in ascending x, alternating
            // between first and end.
            for (std::uint64_t edges = edgesOf(words[w], inside); edges != 0; edges &= edges - 1) {
                *bound++ = static_cast<std::int32_t>(64 * w + __builtin_ctzll(edges));
            }
            inside = (words[w] >> 63) != 0;
        }
        // The last word's top bit was set, so no edge closed the run; it ends at X.
        if (inside) {
            *bound = static_cast<std::int32_t>(X);
        }
    });
}

void countRunOverlaps(const RowRuns& runs, const OwnedBox& box, const std::vector<std::array<std::int64_t, 2>>& lines,
                      std::int64_t reach, int team, StopSignal& stop, LineCounts emit, void* context) {
    const std::int64_t Z = runs.Z, Y = runs.Y, span = 2 * reach + 1;
    runTeam(team, [&](TeamMember& member) {
        const int thread = member.index();
        // The overlap as a function of dx, kept as its value and slope at
        // dx = −reach and its slope changes further on.
        std::vector<std::int64_t> bends(static_cast<std::size_t>(span));
        std::vector<std::uint64_t> counts(static_cast<std::size_t>(span));
        // A line skipped on stop never reaches emit, so the receiver has to check stop before
        // trusting its totals.
        member.forEachNoWait(lines.size(), 1, [&](std::size_t line) {
            if (stop.stopRequested()) {
                return;
            }
            const std::int64_t dz = lines[line][0], dy = lines[line][1];
            std::fill(bends.begin(), bends.end(), 0);
            std::int64_t value = 0, slope = 0;
            // ramp(dx − t) = max(0, dx − t), times sign.
            const auto addRamp = [&](std::int64_t t, std::int64_t sign) {
                // Index k is the first shift, dx = t + 1, where the ramp is positive. If that is
                // at or before -reach, the ramp enters the starting value and slope; if past
                // reach, it adds nothing.
                const std::int64_t k = t + 1 + reach;
                if (k <= 0) {
                    value += sign * (-reach - t);
                    slope += sign;
                } else if (k < span) {
                    bends[static_cast<std::size_t>(k)] += sign;
                }
            };
            // Keeps the partner row inside the volume: Z = 10 and dz = -3 start z at 3 or later.
            // An empty range still emits a line of zeros.
            const std::int64_t zFirst = std::max(box.lo[0], -dz), zLast = std::min(box.hi[0], Z - dz);
            const std::int64_t yFirst = std::max(box.lo[1], -dy), yLast = std::min(box.hi[1], Y - dy);
            for (std::int64_t z = zFirst; z < zLast; ++z) {
                for (std::int64_t y = yFirst; y < yLast; ++y) {
                    const auto centre = static_cast<std::size_t>(z * Y + y);
                    const auto partner = static_cast<std::size_t>((z + dz) * Y + y + dy);
                    const std::int32_t* a = runs.bounds.data() + 2 * runs.start[centre];
                    const std::int32_t* aEnd = runs.bounds.data() + 2 * runs.start[centre + 1];
                    const std::int32_t* b = runs.bounds.data() + 2 * runs.start[partner];
                    const std::int32_t* bEnd = runs.bounds.data() + 2 * runs.start[partner + 1];
                    for (; a < aEnd; a += 2) {
                        // Only the centre run is clipped to the owned box; the partner run keeps
                        // its full length.
                        const std::int64_t a0 = std::max<std::int64_t>(a[0], box.lo[2]);
                        const std::int64_t a1 = std::min<std::int64_t>(a[1], box.hi[2]);
                        if (a0 >= a1) {
                            continue;
                        }
                        for (const std::int32_t* p = b; p < bEnd; p += 2) {
                            // x in [a0, a1) with x + dx in [b0, b1): positive for t0 < dx < t0 + la + lb.
                            const std::int64_t t0 = p[0] - a1;
                            const std::int64_t la = a1 - a0, lb = p[1] - p[0];
                            // Partner runs ascend, so t0 only grows from here and no later run can
                            // overlap within reach.
                            if (t0 >= reach) {
                                break;
                            }
                            if (t0 + la + lb <= -reach) {
                                continue;
                            }
                            // The overlap rises, stays flat at min(la, lb), then falls. Runs [10,
                            // 14) and [20, 22) give t0 = 6, la = 4, lb = 2 and ramps at 6, 8, 10,
                            // 12: overlaps 1, 2, 2, 2, 1 for dx = 7 to 11, and 0 at 12.
                            addRamp(t0, 1);
                            addRamp(t0 + std::min(la, lb), -1);
                            addRamp(t0 + std::max(la, lb), -1);
                            addRamp(t0 + la + lb, 1);
                        }
                    }
                }
            }
            // Summing slope changes, then slopes, rebuilds all shifts in one pass, however many
            // run pairs were added. Each bend is applied before its step because the ramp is
            // already 1 at index k.
            counts[0] = static_cast<std::uint64_t>(value);
            for (std::int64_t k = 1; k < span; ++k) {
                slope += bends[static_cast<std::size_t>(k)];
                value += slope;
                counts[static_cast<std::size_t>(k)] = static_cast<std::uint64_t>(value);
            }
            emit(context, thread, line, counts.data());
        });
    });
}

}  // namespace lithoscope
