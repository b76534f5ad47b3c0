// The transform path: per block and prime, the forward transforms of the
// centres' values (laid in reverse, so that the product's inverse is the
// correlation) and of the partners' values, their product, and the inverse
// at the lags of the kernel only. Every pass works on nttLanes lines at once
// in a small buffer: along y and z the lanes are consecutive x of one row,
// along x they are rows, transposed into the buffer.
#include "correlation/transform/transform.h"

#include "common/largeArrays.h"
#include "common/teamWork.h"
#include "correlation/transform/numberTheoretic.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace lithoscope {

namespace {

using Residues = LargeArray<std::uint32_t>;

// The field's values as residues modulo p.
struct Reader {
    bool indicator = false;
    double scale = 1.0;
    std::uint32_t p = 0;

    std::uint32_t operator()(float v) const { return indicator ? indicatorOf(v) : multipleOf(v); }
    static std::uint32_t indicatorOf(float v) { return v != 0.0f ? 1u : 0u; }
    std::uint32_t multipleOf(float v) const {
        const auto m = static_cast<std::int32_t>(static_cast<double>(v) * scale);
        return static_cast<std::uint32_t>(m) + (m < 0 ? p : 0u);
    }

    // A run of values, in loops the compiler vectorises.
    void row(const float* values, std::int64_t count, std::uint32_t* residues) const {
        if (indicator) {
            for (std::int64_t i = 0; i < count; ++i) {
                residues[i] = indicatorOf(values[i]);
            }
        } else {
            for (std::int64_t i = 0; i < count; ++i) {
                residues[i] = multipleOf(values[i]);
            }
        }
    }
};

// One axis of a block: the centres' reversed positions with their field
// coordinates, the span of partner positions from the block's origin, and the
// positions of the lags −h … h.
struct BlockAxis {
    std::int64_t origin = 0, span = 0;
    std::vector<std::int64_t> centreAt, centreCoordinate, lagAt;
    std::vector<char> centreHeld;  // per position: a centre lies there
};

BlockAxis blockAxis(std::int64_t first, std::int64_t last, std::int64_t step, std::int64_t halfSize,
                    std::int64_t size) {
    BlockAxis axis;
    axis.origin = first * step;
    axis.span = (last - first - 1) * step + 1 + 2 * halfSize;
    axis.centreHeld.assign(static_cast<std::size_t>(size), 0);
    for (std::int64_t i = first; i < last; ++i) {
        const std::int64_t local = halfSize + (i - first) * step;
        const std::int64_t at = (size - local % size) % size;
        axis.centreAt.push_back(at);
        axis.centreCoordinate.push_back(halfSize + i * step);
        axis.centreHeld[static_cast<std::size_t>(at)] = 1;
    }
    for (std::int64_t d = -halfSize; d <= halfSize; ++d) {
        axis.lagAt.push_back((d + size) % size);
    }
    return axis;
}

inline void copyLine(const std::uint32_t* source, std::uint32_t* target) {
    for (std::int64_t l = 0; l < nttLanes; ++l) {
        target[l] = source[l];
    }
}

// Copies between a strided column of lines (position stride `stride`) and a
// line buffer; positions whose `held` is 0 read as zeros.
void gatherColumn(const std::uint32_t* column, std::int64_t stride, std::int64_t length, const char* held,
                  std::int64_t heldEnd, std::uint32_t* lines) {
    for (std::int64_t i = 0; i < length; ++i) {
        std::uint32_t* target = lines + i * nttLanes;
        if ((held != nullptr && held[i] != 0) || (held == nullptr && i < heldEnd)) {
            copyLine(column + i * stride, target);
        } else {
            std::fill(target, target + nttLanes, 0u);
        }
    }
}

void scatterColumn(const std::uint32_t* lines, const std::vector<std::int64_t>& positions, std::uint32_t* column,
                   std::int64_t stride) {
    for (const std::int64_t i : positions) {
        copyLine(lines + i * nttLanes, column + i * stride);
    }
}

std::int64_t roundUpToLanes(std::int64_t n) { return (n + nttLanes - 1) / nttLanes * nttLanes; }

struct BlockArrays {
    std::array<std::int64_t, 3> size{};
    TransformLayout layout;
    std::uint32_t* centres = nullptr;   // the reversed centre values; the result along the way
    std::uint32_t* partners = nullptr;

    std::uint32_t* row(std::uint32_t* array, std::int64_t z, std::int64_t y) const {
        return array + z * layout.planeStride + y * layout.rowStride;
    }
};

// What the passes of one block and prime read.
struct Pass {
    const float* field;
    std::int64_t Y, X;
    const BlockArrays& arrays;
    const std::array<BlockAxis, 3>& axes;
    const std::array<NttTwiddles, 3>& twiddles;
    const NttModulus& modulus;
    Reader read;
    IsaLevel level;
};

// A thread's buffers: two line buffers, nttLanes rows of residues (a row
// buffer per lane), a row of zeros and a row that takes writes to no row.
struct Scratch {
    std::uint32_t *lines, *second, *rows, *zeros, *discard;
    std::int64_t rowLength;

    std::uint32_t* row(std::int64_t lane) const { return rows + lane * rowLength; }
};

// The forward transforms along x and y of one plane: of the centres' array
// (plane `index` of the centre planes; only the centres' rows, their values at
// reversed x) or of the partners' array (plane `index` of the span).
void forwardPlane(const Pass& pass, bool centres, std::int64_t index, const Scratch& scratch) {
    const BlockAxis &az = pass.axes[0], &ay = pass.axes[1], &ax = pass.axes[2];
    const BlockArrays& arrays = pass.arrays;
    const std::int64_t tx = arrays.size[2], ty = arrays.size[1];
    const std::int64_t groups = (tx + nttLanes - 1) / nttLanes;
    const std::int64_t rows = centres ? static_cast<std::int64_t>(ay.centreAt.size()) : ay.span;
    const std::size_t zi = static_cast<std::size_t>(index);
    const std::int64_t gz = centres ? az.centreCoordinate[zi] : az.origin + index;
    std::uint32_t* plane = (centres ? arrays.centres : arrays.partners) +
                           (centres ? az.centreAt[zi] : index) * arrays.layout.planeStride;
    std::uint32_t* lines = scratch.lines;
    // Whole line groups are written back, the padding lanes as zeros.
    std::fill(lines + tx * nttLanes, lines + groups * nttLanes * nttLanes, 0u);
    for (std::int64_t firstRow = 0; firstRow < rows; firstRow += nttLanes) {
        const std::int64_t lanes = std::min(nttLanes, rows - firstRow);
        const std::uint32_t* sources[nttLanes];
        std::uint32_t* targets[nttLanes];
        for (std::int64_t l = 0; l < nttLanes; ++l) {
            sources[l] = scratch.zeros;
            targets[l] = scratch.discard;
        }
        for (std::int64_t l = 0; l < lanes; ++l) {
            const auto yi = static_cast<std::size_t>(firstRow + l);
            const std::int64_t gy = centres ? ay.centreCoordinate[yi] : ay.origin + firstRow + l;
            const float* source = pass.field + (gz * pass.Y + gy) * pass.X;
            std::uint32_t* values = scratch.row(l);
            if (centres) {
                std::fill(values, values + tx, 0u);
                for (std::size_t i = 0; i < ax.centreAt.size(); ++i) {
                    values[ax.centreAt[i]] = pass.read(source[ax.centreCoordinate[i]]);
                }
            } else {
                pass.read.row(source + ax.origin, ax.span, values);
                std::fill(values + ax.span, values + tx, 0u);
            }
            sources[l] = values;
            targets[l] = plane + (centres ? ay.centreAt[yi] : firstRow + l) * arrays.layout.rowStride;
        }
        rowsToLines(sources, tx, lines, pass.level);
        nttForward(lines, pass.twiddles[2], pass.modulus, pass.level);
        linesToRows(lines, groups * nttLanes, targets, pass.level);
    }
    for (std::int64_t group = 0; group < groups; ++group) {
        std::uint32_t* column = plane + group * nttLanes;
        gatherColumn(column, arrays.layout.rowStride, ty, centres ? ay.centreHeld.data() : nullptr, ay.span, lines);
        nttForward(lines, pass.twiddles[1], pass.modulus, pass.level);
        for (std::int64_t y = 0; y < ty; ++y) {
            copyLine(lines + y * nttLanes, column + y * arrays.layout.rowStride);
        }
    }
}

// Along z for one column of lines (row `y`, line group `group`): both arrays
// forward, their product, and back; the lag planes are kept in the centres' array.
void columnAlongZ(const Pass& pass, std::int64_t y, std::int64_t group, const Scratch& scratch) {
    std::uint32_t *lines = scratch.lines, *second = scratch.second;
    const BlockArrays& arrays = pass.arrays;
    const std::int64_t offset = y * arrays.layout.rowStride + group * nttLanes;
    const std::int64_t stride = arrays.layout.planeStride, tz = arrays.size[0];
    gatherColumn(arrays.centres + offset, stride, tz, pass.axes[0].centreHeld.data(), 0, lines);
    gatherColumn(arrays.partners + offset, stride, tz, nullptr, pass.axes[0].span, second);
    nttForward(lines, pass.twiddles[0], pass.modulus, pass.level);
    nttForward(second, pass.twiddles[0], pass.modulus, pass.level);
    nttMultiply(lines, second, tz * nttLanes, pass.modulus, pass.level);
    nttInverse(lines, pass.twiddles[0], pass.modulus, pass.level);
    scatterColumn(lines, pass.axes[0].lagAt, arrays.centres + offset, stride);
}

// The inverse transforms along y and x of lag plane `lagPlane` (dz = lagPlane − hz):
// every lag (dy, dx) of it is handed to take(lag row, dx + hx, residue).
template <typename Take>
void inversePlane(const Pass& pass, std::int64_t lagPlane, std::uint32_t unscale, const Scratch& scratch, Take&& take) {
    std::uint32_t* lines = scratch.lines;
    const BlockAxis &az = pass.axes[0], &ay = pass.axes[1], &ax = pass.axes[2];
    const BlockArrays& arrays = pass.arrays;
    const std::int64_t tx = arrays.size[2], ty = arrays.size[1];
    const std::int64_t groups = (tx + nttLanes - 1) / nttLanes;
    std::uint32_t* plane = arrays.centres + az.lagAt[static_cast<std::size_t>(lagPlane)] * arrays.layout.planeStride;
    for (std::int64_t group = 0; group < groups; ++group) {
        std::uint32_t* column = plane + group * nttLanes;
        gatherColumn(column, arrays.layout.rowStride, ty, nullptr, ty, lines);
        nttInverse(lines, pass.twiddles[1], pass.modulus, pass.level);
        scatterColumn(lines, ay.lagAt, column, arrays.layout.rowStride);
    }
    const auto rows = static_cast<std::int64_t>(ay.lagAt.size());
    const auto lagsX = static_cast<std::int64_t>(ax.lagAt.size());
    for (std::int64_t firstRow = 0; firstRow < rows; firstRow += nttLanes) {
        const std::int64_t lanes = std::min(nttLanes, rows - firstRow);
        const std::uint32_t* sources[nttLanes];
        for (std::int64_t l = 0; l < nttLanes; ++l) {
            sources[l] = l < lanes ? plane + ay.lagAt[static_cast<std::size_t>(firstRow + l)] * arrays.layout.rowStride
                                   : scratch.zeros;
        }
        rowsToLines(sources, tx, lines, pass.level);
        nttInverse(lines, pass.twiddles[2], pass.modulus, pass.level);
        for (std::int64_t l = 0; l < lanes; ++l) {
            const std::int64_t lagRow = lagPlane * rows + firstRow + l;
            for (std::int64_t dx = 0; dx < lagsX; ++dx) {
                const std::uint32_t v = lines[ax.lagAt[static_cast<std::size_t>(dx)] * nttLanes + l];
                take(lagRow, dx, montgomeryMultiply(v, unscale, pass.modulus));
            }
        }
    }
}

// p1^-1 mod p2.
std::uint64_t inverseModulo(std::uint64_t a, std::uint64_t p) {
    std::uint64_t base = a % p, exponent = p - 2, result = 1;
    while (exponent > 0) {
        if (exponent & 1) {
            result = result * base % p;
        }
        base = base * base % p;
        exponent >>= 1;
    }
    return result;
}

}  // namespace

void accumulateByTransform(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                           IntegerReading reading, const TransformPlan& plan, IsaLevel level, int teamSize,
                           StopSignal& stop, std::vector<std::int64_t>& totals) {
    const std::size_t shellCount = totals.size();
    std::fill(totals.begin(), totals.end(), 0);
    const std::int64_t hz = grid.halfSize[0], hy = grid.halfSize[1], hx = grid.halfSize[2];
    const std::int64_t lagsY = 2 * hy + 1, lagsX = 2 * hx + 1;
    const std::int64_t lagCount = (2 * hz + 1) * lagsY * lagsX;

    // The shell of every lag, −1 for lags outside the kernel.
    std::vector<std::int32_t> lagShell(static_cast<std::size_t>(lagCount), -1);
    for (std::size_t run = 0; run < kernel.runs.size(); ++run) {
        const KernelRun& r = kernel.runs[run];
        for (std::int64_t e = kernel.runStarts[run]; e < kernel.runStarts[run + 1]; ++e) {
            const std::int64_t dx = r.dx + (e - kernel.runStarts[run]);
            lagShell[static_cast<std::size_t>(((r.dz + hz) * lagsY + r.dy + hy) * lagsX + dx + hx)] =
                kernel.entryShells[static_cast<std::size_t>(e)];
        }
    }

    // Every page of the arrays is first written by the passes, on the team.
    BlockArrays arrays;
    arrays.size = plan.size;
    arrays.layout = transformLayout(plan.size);
    const Residues centreStore = allocateOrThrow<std::uint32_t>(arrays.layout.elements, "transform of the centres");
    const Residues partnerStore = allocateOrThrow<std::uint32_t>(arrays.layout.elements, "transform of the partners");
    arrays.centres = centreStore.get();
    arrays.partners = partnerStore.get();

    const std::array<std::int64_t, 3> counts{grid.nz, grid.ny, grid.nx};
    const std::int64_t ty = plan.size[1], tx = plan.size[2];
    const std::int64_t groups = (tx + nttLanes - 1) / nttLanes;
    const std::int64_t lineLength = std::max({plan.size[0], ty, roundUpToLanes(tx)}) * nttLanes;
    const auto step = static_cast<std::int64_t>(grid.step);
    std::vector<std::array<NttTwiddles, 3>> twiddles;
    std::vector<std::uint32_t> unscale;
    for (int k = 0; k < plan.moduli; ++k) {
        const NttModulus& m = nttModulus(k);
        twiddles.push_back({nttTwiddles(plan.size[0], m), nttTwiddles(ty, m), nttTwiddles(tx, m)});
        unscale.push_back(nttUnscale(static_cast<std::uint64_t>(plan.size[0] * ty) * static_cast<std::uint64_t>(tx), m));
    }
    // Residues of the first prime wait for the second's (Chinese remainder theorem).
    std::vector<std::uint32_t> firstResidues(plan.moduli > 1 ? static_cast<std::size_t>(lagCount) : 0);
    const std::uint64_t p1 = nttModulus(0).p, p2 = plan.moduli > 1 ? nttModulus(1).p : 1;
    const std::uint64_t p1Inverse = plan.moduli > 1 ? inverseModulo(p1, p2) : 0;
    const std::uint64_t product = p1 * p2;

    std::vector<std::int64_t> threadTotals(static_cast<std::size_t>(teamSize) * shellCount, 0);
    const std::int64_t blocks = plan.blocks[0] * plan.blocks[1] * plan.blocks[2];
    std::vector<std::array<BlockAxis, 3>> blockAxes(static_cast<std::size_t>(blocks));
    for (std::int64_t block = 0; block < blocks; ++block) {
        const std::array<std::int64_t, 3> index{block / (plan.blocks[1] * plan.blocks[2]),
                                                block / plan.blocks[2] % plan.blocks[1], block % plan.blocks[2]};
        for (int a = 0; a < 3; ++a) {
            const std::int64_t first = index[a] * plan.blockCentres[a];
            const std::int64_t last = std::min(counts[a], first + plan.blockCentres[a]);
            blockAxes[static_cast<std::size_t>(block)][a] = blockAxis(first, last, step, grid.halfSize[a], plan.size[a]);
        }
    }
    // The stop as every thread sees it: set only between the last pass of a
    // block and prime and the barrier after it, read only after that barrier.
    std::atomic<bool> halt{false};
    // Every thread's buffers, allocated here: nothing may throw inside the team.
    const std::int64_t rowLength = roundUpToLanes(tx);
    const std::int64_t bufferLength = 2 * lineLength + (nttLanes + 2) * rowLength;
    const Residues buffers = allocateOrThrow<std::uint32_t>(teamSize * bufferLength, "transform's line buffers");
    runTeam(teamSize, [&](TeamMember& member) {
        Scratch scratch;
        scratch.lines = buffers.get() + member.index() * bufferLength;
        scratch.second = scratch.lines + lineLength;
        scratch.rows = scratch.second + lineLength;
        scratch.zeros = scratch.rows + nttLanes * rowLength;
        scratch.discard = scratch.zeros + rowLength;
        scratch.rowLength = rowLength;
        std::fill(scratch.zeros, scratch.zeros + rowLength, 0u);
        std::int64_t* sums = &threadTotals[static_cast<std::size_t>(member.index()) * shellCount];
        for (std::int64_t block = 0; block < blocks && !halt.load(std::memory_order_relaxed); ++block) {
            const std::array<BlockAxis, 3>& axes = blockAxes[static_cast<std::size_t>(block)];
            const auto centrePlanes = static_cast<std::int64_t>(axes[0].centreAt.size());
            for (int k = 0; k < plan.moduli && !halt.load(std::memory_order_relaxed); ++k) {
                const NttModulus& modulus = nttModulus(k);
                Reader read;
                read.indicator = reading.indicator;
                read.scale = std::ldexp(1.0, -reading.exponent);
                read.p = modulus.p;
                const Pass pass{field, grid.Y, grid.X, arrays, axes, twiddles[static_cast<std::size_t>(k)],
                                modulus, read, level};
                member.forEach(centrePlanes + axes[0].span, 1, [&](std::int64_t item) {
                    if (!stop.stopRequested()) {
                        const bool centres = item < centrePlanes;
                        forwardPlane(pass, centres, centres ? item : item - centrePlanes, scratch);
                    }
                });
                member.forEach(ty * groups, 1, [&](std::int64_t item) {
                    if (!stop.stopRequested()) {
                        columnAlongZ(pass, item / groups, item % groups, scratch);
                    }
                });
                const bool last = k + 1 == plan.moduli;
                member.forEachNoWait(2 * hz + 1, 1, [&](std::int64_t lagPlane) {
                    if (stop.stopRequested()) {
                        return;
                    }
                    inversePlane(pass, lagPlane, unscale[static_cast<std::size_t>(k)], scratch,
                                 [&](std::int64_t lagRow, std::int64_t dx, std::uint32_t residue) {
                                     const auto lag = static_cast<std::size_t>(lagRow * lagsX + dx);
                                     if (!last) {
                                         firstResidues[lag] = residue;
                                         return;
                                     }
                                     const std::int32_t shell = lagShell[lag];
                                     if (shell < 0) {
                                         return;
                                     }
                                     std::uint64_t value = residue;
                                     if (plan.moduli > 1) {
                                         const std::uint64_t r1 = firstResidues[lag];
                                         value = r1 + p1 * ((residue + p2 - r1 % p2) % p2 * p1Inverse % p2);
                                     }
                                     sums[shell] += value > (product - 1) / 2
                                                        ? static_cast<std::int64_t>(value) - static_cast<std::int64_t>(product)
                                                        : static_cast<std::int64_t>(value);
                                 });
                });
                if (stop.stopped()) {
                    halt.store(true, std::memory_order_relaxed);
                }
                member.barrier();
            }
        }
    });
    for (int thread = 0; thread < teamSize; ++thread) {
        for (std::size_t shell = 0; shell < shellCount; ++shell) {
            totals[shell] += threadTotals[static_cast<std::size_t>(thread) * shellCount + shell];
        }
    }
}

}  // namespace lithoscope
