// A straightforward reading of the correlation algorithm, for the benchmark
// only: one pass per radius over the whole octant, a nested-vector kernel
// filled under the critical section with a linear search, and one atomic
// count and one compare-and-swap addition per pair. 16-bit coordinates as in
// the data model, so it only accepts fields inside those limits.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Equal integer sums give the same float, which is what lets lengths be compared with == further
// down: offsets (1, 2, 2) and (3, 0, 0) both sum to 9 and give exactly 3.
float offsetLength(std::int32_t dz, std::int32_t dy, std::int32_t dx) {
    const std::int32_t sum = dz * dz + dy * dy + dx * dx;
    return static_cast<float>(std::pow(static_cast<double>(sum), 0.5));
}

// Adds to a double through its bit pattern. When another thread got in first, the failed exchange
// reloads expected, so the next turn adds to the newer value; the weak form may also fail for no
// reason, which the loop absorbs. The order of additions depends on the threads, so the last bits
// of a sum can differ between runs.
void atomicAdd(double* target, double value) {
    auto* bits = reinterpret_cast<std::uint64_t*>(target);
    std::uint64_t expected = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        double current;
        std::memcpy(&current, &expected, sizeof current);
        const double next = current + value;
        std::uint64_t desired;
        std::memcpy(&desired, &next, sizeof desired);
        if (__atomic_compare_exchange_n(bits, &expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            return;
        }
    }
}

}  // namespace

extern "C" int literalCorrelation(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X,
                                  double* output, std::uint32_t N, std::uint32_t step, std::uint32_t threadCount) {
    const int threads = threadCount == 0 ? omp_get_max_threads() : static_cast<int>(threadCount);

    // First guess for the radius, 4 for N = 9; the loop below only ever raises it.
    std::uint16_t r = static_cast<std::uint16_t>(static_cast<std::int32_t>(std::pow(static_cast<double>(N), 0.5)) + 1);
    std::vector<float> shells;
    std::uint16_t hz, hy, hx;
    // Raises r until more than N distinct lengths lie within it. On a 1 × 1 × 20 field with N = 9,
    // r climbs from 4 to 9, where the lengths 0 … 9 make ten.
    for (;;) {
        shells.clear();
        shells.reserve(static_cast<std::size_t>(r + 1) * (r + 1) * (r + 1));
        // An axis cannot hold an offset longer than its extent minus one, so thin axes clip the
        // octant.
        hz = static_cast<std::uint16_t>(std::min<std::int64_t>(Z - 1, r));
        hy = static_cast<std::uint16_t>(std::min<std::int64_t>(Y - 1, r));
        hx = static_cast<std::uint16_t>(std::min<std::int64_t>(X - 1, r));
        for (std::uint16_t i = 0; i <= hz; ++i) {
            for (std::uint16_t j = 0; j <= hy; ++j) {
                for (std::uint16_t k = 0; k <= hx; ++k) {
                    const float d = offsetLength(i, j, k);
                    if (d <= static_cast<float>(r)) {
                        shells.push_back(d);
                    }
                }
            }
        }
        // unique drops only neighbouring duplicates, so the sort has to come first. It also makes
        // a length's index its rank by distance, the index used by kernel, sums and counts.
        std::sort(shells.begin(), shells.end());
        shells.erase(std::unique(shells.begin(), shells.end()), shells.end());
        if (shells.size() > N) {
            break;
        }
        ++r;
    }
    const std::uint16_t kernelRadius = std::max({hz, hy, hx});
    // Index h on each axis is the zero offset; the entries run from −h to +h.
    const std::uint16_t Ez = 2 * hz + 1, Ey = 2 * hy + 1, Ex = 2 * hx + 1;
    std::vector<std::vector<std::vector<std::int32_t>>> kernel(
        Ez, std::vector<std::vector<std::int32_t>>(Ey, std::vector<std::int32_t>(Ex, 0)));
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int a = 0; a < Ez; ++a) {
        for (int b = 0; b < Ey; ++b) {
            for (int c = 0; c < Ex; ++c) {
                const float d = offsetLength(a - hz, b - hy, c - hx);
                std::int32_t value = -1;
                if (d <= static_cast<float>(kernelRadius)) {
                    value = 0;
                    // The search has no end test. It stops because a kernel offset, signs aside,
                    // is one of the octant's offsets and its length is at most kernelRadius, which
                    // never exceeds r, so shells holds that exact float.
                    while (shells[static_cast<std::size_t>(value)] != d) {
                        ++value;
                    }
                }
#pragma omp critical
                kernel[a][b][c] = value;
            }
        }
    }

    const std::size_t U = shells.size();
    std::vector<double> sums(U, 0.0);
    std::vector<std::uint32_t> counts(U, 0);
    // Centres keep the whole kernel inside the field: Z = 10 and hz = 3 allow slices 3 … 6. If no
    // slice qualifies, the sums and counts stay zero.
    const std::uint16_t sliceBound = static_cast<std::uint16_t>(Z - hz);
    if (sliceBound > hz) {
        const std::uint16_t s16 = static_cast<std::uint16_t>(step);
        // Rounds up: slices 3 … 6 with step 2 give (4 + 1) / 2 = 2 centres, 3 and 5. The narrowed
        // step is a divisor here, so it must not be zero.
        const int n = static_cast<std::uint16_t>(sliceBound - hz + s16 - 1) / s16;
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int i = 0; i < n; ++i) {
            const std::uint16_t cz = static_cast<std::uint16_t>(hz + i * s16);
            for (std::uint16_t cy = hy; cy < Y - hy; cy = static_cast<std::uint16_t>(cy + s16)) {
                for (std::uint16_t cx = hx; cx < X - hx; cx = static_cast<std::uint16_t>(cx + s16)) {
                    const float fc = field[(static_cast<std::int64_t>(cz) * Y + cy) * X + cx];
                    for (int a = 0; a < Ez; ++a) {
                        for (int b = 0; b < Ey; ++b) {
                            const std::int64_t rowStart = (static_cast<std::int64_t>(cz - hz + a) * Y + (cy - hy + b)) * X;
                            for (int c = 0; c < Ex; ++c) {
                                const std::int32_t s = kernel[a][b][c];
                                if (s == -1) {
                                    continue;
                                }
#pragma omp atomic
                                // All threads share counts and sums, hence the atomic updates. The
                                // product is formed in float and widened only for the addition.
                                ++counts[static_cast<std::size_t>(s)];
                                const float p = field[rowStart + (cx - hx + c)] * fc;
                                atomicAdd(&sums[static_cast<std::size_t>(s)], static_cast<double>(p));
                            }
                        }
                    }
                }
            }
        }
    }
    // Writes N pairs of distance and mean product. Shells past the first N were accumulated too
    // but are dropped. A shell that met no pair divides 0 by 0 and reports NaN.
    for (std::uint16_t j = 0; j < U; ++j) {
        if (j < N) {
            const double divisor = static_cast<double>(static_cast<float>(counts[j]));
            output[2 * j + 1] = sums[j] / divisor;
            output[2 * j] = static_cast<double>(shells[j]);
        }
    }
    return static_cast<int>(r);
}
