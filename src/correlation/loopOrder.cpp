#include "correlation/accumulation.h"

#include "common/operandOrder.h"
#include "common/outOfMemory.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace lithoscope {

namespace {

// Centre by centre in row-major order, at each centre the entries in box
// order: sum = sum + partner × centre, as the order of the sums is defined.
void accumulatePortable(const CentreRows& rows, const CentreGrid& grid, const ShellIndexKernel& kernel,
                        StopSignal& stop, double* sums) {
    const std::int64_t* displacements = rows.displacements.data();
    const std::int32_t* shells = kernel.entryShells.data();
    const auto entries = static_cast<std::int64_t>(kernel.entryCount());
    for (std::int64_t iz = 0; iz < grid.nz; ++iz) {
        for (std::int64_t iy = 0; iy < grid.ny; ++iy) {
            if (stop.stopRequested()) {
                return;
            }
            const float* row = rows.row(grid, iz, iy);
            for (std::int64_t ix = 0; ix < grid.nx; ++ix) {
                const float* centre = row + ix;
                const float fc = *centre;
                for (std::int64_t e = 0; e < entries; ++e) {
                    double& sum = sums[shells[e]];
                    sum = addInOrder(sum, static_cast<double>(multiplyInOrder(centre[displacements[e]], fc)));
                }
            }
        }
    }
}

// The shells in groups of eight, one shell per lane of a group's two vector
// sums (four lanes each). Step t of a group adds to each lane the product of
// the t-th entry (box order) of its shell, or nothing once the shell has no
// more entries; steps before fullSteps have an entry in every lane. Shells
// are grouped by their number of entries, so that few lanes idle.
struct ShellGroups {
    std::size_t count = 0;
    std::vector<std::int32_t> laneShells;         // 8 per group, −1 for none
    std::vector<std::int64_t> stepStarts{0};      // first step of each group
    std::vector<std::int64_t> fullSteps;          // per group
    std::vector<std::int64_t> laneDisplacements;  // 8 per step (0 where no entry)
    std::vector<std::int32_t> laneMasks;          // 8 per step: −1 for an entry, 0 for none
    std::int64_t longest = 0;
};

ShellGroups groupShells(const CentreRows& rows, const ShellIndexKernel& kernel, std::size_t shellCount) {
    std::vector<std::vector<std::int64_t>> entriesOf(shellCount);
    for (std::size_t e = 0; e < kernel.entryCount(); ++e) {
        entriesOf[static_cast<std::size_t>(kernel.entryShells[e])].push_back(static_cast<std::int64_t>(e));
    }
    std::vector<std::int32_t> order;
    for (std::size_t shell = 0; shell < shellCount; ++shell) {
        if (!entriesOf[shell].empty()) {
            order.push_back(static_cast<std::int32_t>(shell));
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return entriesOf[static_cast<std::size_t>(a)].size() > entriesOf[static_cast<std::size_t>(b)].size();
    });
    const auto entryCount = [&](std::int32_t shell) {
        return shell < 0 ? std::int64_t(0)
                         : static_cast<std::int64_t>(entriesOf[static_cast<std::size_t>(shell)].size());
    };
    ShellGroups groups;
    groups.count = (order.size() + 7) / 8;
    for (std::size_t g = 0; g < groups.count; ++g) {
        std::int64_t steps = 0, full = -1;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t lane = 8 * g + k;
            const std::int32_t shell = lane < order.size() ? order[lane] : -1;
            groups.laneShells.push_back(shell);
            const std::int64_t entries = entryCount(shell);
            steps = std::max(steps, entries);
            full = full < 0 ? entries : std::min(full, entries);
        }
        for (std::int64_t t = 0; t < steps; ++t) {
            for (std::size_t k = 0; k < 8; ++k) {
                const std::int32_t shell = groups.laneShells[8 * g + k];
                const bool present = t < entryCount(shell);
                const std::int64_t entry =
                    present ? entriesOf[static_cast<std::size_t>(shell)][static_cast<std::size_t>(t)] : -1;
                groups.laneDisplacements.push_back(present ? rows.displacements[static_cast<std::size_t>(entry)] : 0);
                groups.laneMasks.push_back(present ? -1 : 0);
            }
        }
        groups.fullSteps.push_back(full);
        groups.stepStarts.push_back(groups.stepStarts.back() + steps);
        groups.longest = std::max(groups.longest, steps);
    }
    return groups;
}

// Groups whose sums are added together: two groups give four independent
// chains of additions. Three or four groups would hide more of the adders'
// latency, but their products are further from the level-1 cache by the time
// they are added, and were slower (measured).
constexpr std::size_t groupsAtOnce = 2;

// Centres whose products are made together, one to a lane of a vector.
constexpr std::int64_t batchCentres = 8;

// The products of eight neighbouring centres with the partners of each lane's
// entry in the steps of one group (one vector per lane), transposed within
// the halves of the vectors: at step t, lanes 4h … 4h + 3 of centres j and
// j + 4 (j < 4) go to buffer[16 (steps j + t) + 8h …], so that the additions
// of a centre read its products as one run (of 16 floats a step, half of them
// its own). Crossing the halves as well would cost one more shuffle per
// vector, more than the run's other half costs the additions (measured).
LITHOSCOPE_TARGET_AVX2 void transposedProducts(const float* centres, const ShellGroups& groups,
                                               std::size_t g, float* buffer) {
    const std::int64_t start = groups.stepStarts[g], steps = groups.stepStarts[g + 1] - start;
    const std::int64_t full = groups.fullSteps[g];
    const std::int64_t* displacements = groups.laneDisplacements.data() + 8 * start;
    const std::int32_t* masks = groups.laneMasks.data() + 8 * start;
    const __m256 centreValues = _mm256_loadu_ps(centres);
    for (std::int64_t t = 0; t < steps; ++t) {
        __m256 r[8];
        for (int k = 0; k < 8; ++k) {
            r[k] = multiplyInOrder(_mm256_loadu_ps(centres + displacements[8 * t + k]), centreValues);
        }
        if (t >= full) {
            for (int k = 0; k < 8; ++k) {
                r[k] = _mm256_and_ps(r[k], _mm256_castsi256_ps(_mm256_set1_epi32(masks[8 * t + k])));
            }
        }
        float* out = buffer + 16 * t;
        for (int half = 0; half < 2; ++half) {
            const __m256* q = r + 4 * half;
            const __m256 t0 = _mm256_unpacklo_ps(q[0], q[1]), t1 = _mm256_unpackhi_ps(q[0], q[1]);
            const __m256 t2 = _mm256_unpacklo_ps(q[2], q[3]), t3 = _mm256_unpackhi_ps(q[2], q[3]);
            _mm256_store_ps(out + 8 * half, _mm256_shuffle_ps(t0, t2, 0x44));
            _mm256_store_ps(out + 16 * steps + 8 * half, _mm256_shuffle_ps(t0, t2, 0xEE));
            _mm256_store_ps(out + 32 * steps + 8 * half, _mm256_shuffle_ps(t1, t3, 0x44));
            _mm256_store_ps(out + 48 * steps + 8 * half, _mm256_shuffle_ps(t1, t3, 0xEE));
        }
    }
}

// The sums of a block of W groups, two vectors a group.
template <std::size_t W>
struct BlockSums {
    __m256d low[W], high[W];
};

// For one centre whose products in group b start at products[b] (16 floats a
// step, lanes 0–3 first, lanes 4–7 eight floats on): the steps
// that the first V groups of the block have and group V has not (all of them
// for V = W), then, for V − 1, those of the longer groups; the groups come
// longest first.
template <std::size_t W, std::size_t V>
LITHOSCOPE_TARGET_AVX2 __attribute__((always_inline)) inline void addSteps(BlockSums<W>& sums,
                                                                           const float* const* products,
                                                                           const std::int64_t* steps) {
    for (std::int64_t t = V < W ? steps[V] : 0; t < steps[V - 1]; ++t) {
        for (std::size_t b = 0; b < V; ++b) {
            const float* step = products[b] + 16 * t;
            sums.low[b] = addInOrder(sums.low[b], _mm256_cvtps_pd(_mm_load_ps(step)));
            sums.high[b] = addInOrder(sums.high[b], _mm256_cvtps_pd(_mm_load_ps(step + 8)));
        }
    }
    if constexpr (V > 1) {
        addSteps<W, V - 1>(sums, products, steps);
    }
}

// Centres from … batchCentres − 1 of a batch, each through all steps of the
// block's W groups (their products at buffers[b], their sums at groupSums):
// 2·W chains of additions, kept in registers through the batch.
template <std::size_t W>
LITHOSCOPE_TARGET_AVX2 __attribute__((noinline)) void addBatch(float* const* buffers, const std::int64_t* steps,
                                                              int from, double* groupSums) {
    BlockSums<W> sums;
    for (std::size_t b = 0; b < W; ++b) {
        sums.low[b] = _mm256_load_pd(groupSums + 8 * b);
        sums.high[b] = _mm256_load_pd(groupSums + 8 * b + 4);
    }
    for (int i = from; i < batchCentres; ++i) {
        const float* products[W];
        for (std::size_t b = 0; b < W; ++b) {
            products[b] = buffers[b] + 16 * steps[b] * (i & 3) + 4 * (i >> 2);
        }
        addSteps<W, W>(sums, products, steps);
    }
    for (std::size_t b = 0; b < W; ++b) {
        _mm256_store_pd(groupSums + 8 * b, sums.low[b]);
        _mm256_store_pd(groupSums + 8 * b + 4, sums.high[b]);
    }
}

// One row of n centres, eight at a time (a last partial eight overlaps the
// one before and adds only its new centres): per block of groups, the
// transposed products, then the groups' sums add, centre by centre, step by
// step, the centre's lanes. Rows of fewer than eight centres go one by one.
LITHOSCOPE_TARGET_AVX2 void accumulateRowInterleaved(const float* row, std::int64_t n, const ShellGroups& groups,
                                                     double* groupSums, float* buffer) {
    for (std::size_t block = 0; n >= batchCentres && block < groups.count; block += groupsAtOnce) {
        const std::size_t width = std::min(groupsAtOnce, groups.count - block);
        std::int64_t steps[groupsAtOnce] = {};
        float* buffers[groupsAtOnce] = {};
        float* next = buffer;
        for (std::size_t b = 0; b < width; ++b) {
            steps[b] = groups.stepStarts[block + b + 1] - groups.stepStarts[block + b];
            buffers[b] = next;
            next += 8 * batchCentres * steps[b];
        }
        for (std::int64_t batch = 0; batch < n; batch += batchCentres) {
            const std::int64_t at = std::min(batch, n - batchCentres);
            for (std::size_t b = 0; b < width; ++b) {
                transposedProducts(row + at, groups, block + b, buffers[b]);
            }
            const int from = static_cast<int>(batch - at);
            static_assert(groupsAtOnce == 2, "a block that is not full has one group");
            if (width == groupsAtOnce) {
                addBatch<groupsAtOnce>(buffers, steps, from, groupSums + 8 * block);
            } else {
                addBatch<1>(buffers, steps, from, groupSums + 8 * block);
            }
        }
    }
    for (std::int64_t first = 0; n < batchCentres && first < n; ++first) {
        const float* centre = row + first;
        const float fc = *centre;
        for (std::size_t g = 0; g < groups.count; ++g) {
            const std::int64_t start = groups.stepStarts[g], steps = groups.stepStarts[g + 1] - start;
            const std::int64_t* displacements = groups.laneDisplacements.data() + 8 * start;
            const std::int32_t* masks = groups.laneMasks.data() + 8 * start;
            double* sums = groupSums + 8 * g;
            for (std::int64_t t = 0; t < steps; ++t) {
                for (int k = 0; k < 8; ++k) {
                    if (masks[8 * t + k] != 0) {
                        const float product = multiplyInOrderVex(centre[displacements[8 * t + k]], fc);
                        sums[k] = addInOrderVex(sums[k], static_cast<double>(product));
                    }
                }
            }
        }
    }
}

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

template <typename T>
std::unique_ptr<T[], AlignedFree> alignedArray(std::size_t count) {
    const std::size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
    void* memory = std::aligned_alloc(64, bytes == 0 ? 64 : bytes);
    if (memory == nullptr) {
        throw notEnoughMemory("interleaved group buffers", static_cast<double>(bytes));
    }
    std::fill_n(static_cast<T*>(memory), bytes / sizeof(T), T(0));
    return std::unique_ptr<T[], AlignedFree>(static_cast<T*>(memory));
}

void accumulateInterleaved(const CentreRows& rows, const CentreGrid& grid, const ShellIndexKernel& kernel,
                           StopSignal& stop, std::vector<double>& shellSums) {
    const ShellGroups groups = groupShells(rows, kernel, shellSums.size());
    auto groupSums = alignedArray<double>(8 * groups.count);
    auto buffer = alignedArray<float>(static_cast<std::size_t>(8 * batchCentres * groupsAtOnce * groups.longest));
    for (std::int64_t iz = 0; iz < grid.nz; ++iz) {
        for (std::int64_t iy = 0; iy < grid.ny; ++iy) {
            if (stop.stopRequested()) {
                return;
            }
            accumulateRowInterleaved(rows.row(grid, iz, iy), grid.nx, groups, groupSums.get(), buffer.get());
        }
    }
    for (std::size_t lane = 0; lane < groups.laneShells.size(); ++lane) {
        if (groups.laneShells[lane] >= 0) {
            shellSums[static_cast<std::size_t>(groups.laneShells[lane])] = groupSums[lane];
        }
    }
}

}  // namespace

void accumulateInLoopOrder(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                           IsaLevel level, StopSignal& stop, std::vector<double>& shellSums) {
    std::fill(shellSums.begin(), shellSums.end(), 0.0);
    const CentreRows rows = centreRows(field, grid, kernel, 1, stop);
    if (stop.stopRequested()) {
        return;
    }
    if (level < IsaLevel::avx2) {
        accumulatePortable(rows, grid, kernel, stop, shellSums.data());
    } else {
        accumulateInterleaved(rows, grid, kernel, stop, shellSums);
    }
}

}  // namespace lithoscope
