// The transform path: per prime and frequency class, the two arrays filled
// from the bit volumes (folded and twisted), transformed along x, y and z,
// multiplied, transformed back, and every kept lag's residue added up,
// untwisted. The arrays' rows along x are padded to whole lines of nttLanes;
// every pass works on nttLanes lines at a time in a thread's line buffer.
#include "twoPoint/pairTransform.h"

#include "common/largeArrays.h"
#include "common/teamWork.h"
#include "correlation/transform/numberTheoretic.h"

#include <algorithm>
#include <atomic>

namespace lithoscope {

namespace {

using Residues = LargeArray<std::uint32_t>;

inline std::uint32_t addModulo(std::uint32_t a, std::uint32_t b, std::uint32_t p) {
    const std::uint32_t s = a + b;
    return s >= p ? s - p : s;
}

// w^k in Montgomery form for k = first … first + count − 1 (first may be
// negative), of w = root^classIndex with root a primitive T-th root.
std::vector<std::uint32_t> twistPowers(std::uint32_t root, std::int64_t classIndex, std::int64_t T, std::int64_t first,
                                       std::int64_t count, const NttModulus& m) {
    const std::uint32_t w = nttPower(root, static_cast<std::uint64_t>(classIndex), m.p);
    const auto start = static_cast<std::uint64_t>(((first * classIndex) % T + T) % T);
    std::uint64_t value = nttPower(root, start, m.p);
    std::vector<std::uint32_t> powers(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        powers[static_cast<std::size_t>(i)] = toMontgomery(value, m);
        value = value * w % m.p;
    }
    return powers;
}

// One axis: the centres' coordinates [centreFirst, centreLast), the
// partners' [partnerFirst, partnerLast) (read modulo the extent), the
// transform length, the length of a class and the reach of the lags.
struct Axis {
    std::int64_t n = 1, T = 1, M = 1, reach = 0;
    std::int64_t centreFirst = 0, centreLast = 1, partnerFirst = 0, partnerLast = 1;
};

// A class's twists along one axis, in Montgomery form: ω^(−x·e) at the
// centres, ω^(y·e) at the partners and ω^(−d·e) at the lags −reach … reach.
struct Twists {
    std::vector<std::uint32_t> centre, partner, lag;
};

struct Layout {
    std::array<std::int64_t, 3> M{};
    std::int64_t rowStride = 0, planeStride = 0, elements = 0;

    std::int64_t at(std::int64_t z, std::int64_t y, std::int64_t x) const { return z * planeStride + y * rowStride + x; }
};

Layout layoutOf(const std::array<std::int64_t, 3>& M) {
    Layout layout;
    layout.M = M;
    layout.rowStride = (M[2] + nttLanes - 1) / nttLanes * nttLanes;
    layout.planeStride = M[1] * layout.rowStride;
    // A large power-of-two plane one line longer, so that columns along z do
    // not share cache sets.
    if (layout.planeStride >= 4096 && layout.planeStride % 1024 == 0) {
        layout.planeStride += nttLanes;
    }
    layout.elements = M[0] * layout.planeStride;
    return layout;
}

// Calls visit(x) for every set bit x of a packed row in [from, to).
template <typename Visit>
inline void forEachBit(const std::uint64_t* row, std::int64_t from, std::int64_t to, Visit&& visit) {
    if (from >= to) {
        return;
    }
    const std::int64_t firstWord = from >> 6, lastWord = (to - 1) >> 6;
    for (std::int64_t w = firstWord; w <= lastWord; ++w) {
        std::uint64_t bits = row[w];
        if (w == firstWord) {
            bits &= ~std::uint64_t(0) << (from & 63);
        }
        if (w == lastWord && (to & 63) != 0) {
            bits &= ~(~std::uint64_t(0) << (to & 63));
        }
        while (bits != 0) {
            visit(w * 64 + __builtin_ctzll(bits));
            bits &= bits - 1;
        }
    }
}

inline std::int64_t wrapped(std::int64_t v, std::int64_t n) { return ((v % n) + n) % n; }

// A thread's line buffer, a row of zeros and a row that takes writes to no row.
struct Scratch {
    std::uint32_t *lines, *zeros, *discard;
};

// What every step of one class reads.
struct ClassPass {
    const BitCorrelation& input;
    const std::array<Axis, 3>& axes;
    const std::array<Twists, 3>& twists;
    const Layout& layout;
    const NttModulus& modulus;
    const std::array<NttTwiddles, 3>& twiddles;
    IsaLevel level;
};

// Target row (qz, qy) of one of the arrays. The centres' array takes every
// centre (z, y, x) with −z ≡ qz, −y ≡ qy modulo the class lengths, at −x
// modulo Mx; the partners' array every partner coordinate with z ≡ qz,
// y ≡ qy, at x, read at the coordinates modulo the extents. Both twisted.
void fillRow(const ClassPass& pass, bool centres, std::uint32_t* array, std::int64_t qz, std::int64_t qy) {
    const Axis &az = pass.axes[0], &ay = pass.axes[1], &ax = pass.axes[2];
    std::uint32_t* target = array + pass.layout.at(qz, qy, 0);
    std::fill(target, target + pass.layout.rowStride, 0u);
    const std::int64_t sign = centres ? -1 : 1, mx = ax.M - 1;
    const auto first = [&](const Axis& a) { return centres ? a.centreFirst : a.partnerFirst; };
    const auto last = [&](const Axis& a) { return centres ? a.centreLast : a.partnerLast; };
    const auto twist = [&](int a) -> const std::vector<std::uint32_t>& {
        return centres ? pass.twists[static_cast<std::size_t>(a)].centre : pass.twists[static_cast<std::size_t>(a)].partner;
    };
    const std::uint32_t* twistX = twist(2).data();
    const std::uint64_t* source = centres ? pass.input.centres : pass.input.partners;
    for (std::int64_t z = first(az) + wrapped(sign * qz - first(az), az.M); z < last(az); z += az.M) {
        const std::uint32_t twistZ = twist(0)[static_cast<std::size_t>(z - first(az))];
        for (std::int64_t y = first(ay) + wrapped(sign * qy - first(ay), ay.M); y < last(ay); y += ay.M) {
            const std::uint32_t factor =
                montgomeryMultiply(twistZ, twist(1)[static_cast<std::size_t>(y - first(ay))], pass.modulus);
            const std::uint64_t* row =
                source + (wrapped(z, az.n) * pass.input.extent[1] + wrapped(y, ay.n)) * pass.input.rowWords;
            // The x range in pieces of one period of the extent.
            for (std::int64_t start = first(ax); start < last(ax);) {
                const std::int64_t period = start - wrapped(start, ax.n);
                const std::int64_t end = std::min(last(ax), period + ax.n);
                forEachBit(row, start - period, end - period, [&](std::int64_t bit) {
                    const std::int64_t x = bit + period;
                    std::uint32_t& slot = target[(sign * x) & mx];
                    slot = addModulo(slot, montgomeryMultiply(factor, twistX[x - first(ax)], pass.modulus),
                                     pass.modulus.p);
                });
                start = end;
            }
        }
    }
}

// Rows firstRow … firstRow + nttLanes − 1 of the (z, y) rows along x.
void transformRows(const ClassPass& pass, std::uint32_t* array, std::int64_t firstRow, bool inverse,
                   const Scratch& scratch) {
    const Layout& layout = pass.layout;
    const std::int64_t rows = layout.M[0] * layout.M[1];
    const std::uint32_t* sources[nttLanes];
    std::uint32_t* targets[nttLanes];
    for (std::int64_t l = 0; l < nttLanes; ++l) {
        const std::int64_t r = firstRow + l;
        if (r < rows) {
            targets[l] = array + layout.at(r / layout.M[1], r % layout.M[1], 0);
            sources[l] = targets[l];
        } else {
            sources[l] = scratch.zeros;
            targets[l] = scratch.discard;
        }
    }
    rowsToLines(sources, layout.M[2], scratch.lines, pass.level);
    if (inverse) {
        nttInverse(scratch.lines, pass.twiddles[2], pass.modulus, pass.level);
    } else {
        nttForward(scratch.lines, pass.twiddles[2], pass.modulus, pass.level);
    }
    linesToRows(scratch.lines, layout.M[2], targets, pass.level);
}

// One column of lines along axis 0 (z) or 1 (y): nttLanes consecutive x at
// every position of the axis.
void transformColumn(const ClassPass& pass, std::uint32_t* column, int axis, bool inverse, const Scratch& scratch) {
    const std::int64_t stride = axis == 0 ? pass.layout.planeStride : pass.layout.rowStride;
    const std::int64_t length = pass.layout.M[static_cast<std::size_t>(axis)];
    for (std::int64_t i = 0; i < length; ++i) {
        std::copy(column + i * stride, column + i * stride + nttLanes, scratch.lines + i * nttLanes);
    }
    if (inverse) {
        nttInverse(scratch.lines, pass.twiddles[static_cast<std::size_t>(axis)], pass.modulus, pass.level);
    } else {
        nttForward(scratch.lines, pass.twiddles[static_cast<std::size_t>(axis)], pass.modulus, pass.level);
    }
    for (std::int64_t i = 0; i < length; ++i) {
        std::copy(scratch.lines + i * nttLanes, scratch.lines + (i + 1) * nttLanes, column + i * stride);
    }
}

// Every transform along the axes of more than one point, on the team: x, y,
// z forward, or z, y, x back.
void transformArray(const ClassPass& pass, std::uint32_t* array, bool inverse, TeamMember& member,
                    const Scratch& scratch, StopSignal& stop) {
    const Layout& layout = pass.layout;
    const std::int64_t groups = layout.rowStride / nttLanes;
    const auto rowsPass = [&] {
        if (layout.M[2] > 1) {
            const std::int64_t rows = layout.M[0] * layout.M[1];
            member.forEach((rows + nttLanes - 1) / nttLanes, 1, [&](std::int64_t item) {
                if (!stop.stopRequested()) {
                    transformRows(pass, array, item * nttLanes, inverse, scratch);
                }
            });
        }
    };
    const auto columnsPass = [&](int axis) {
        if (layout.M[static_cast<std::size_t>(axis)] > 1) {
            const std::int64_t across = layout.M[axis == 0 ? 1 : 0];
            member.forEach(across * groups, 1, [&](std::int64_t item) {
                if (stop.stopRequested()) {
                    return;
                }
                const std::int64_t other = item / groups, group = item % groups;
                std::uint32_t* column = array + (axis == 0 ? layout.at(0, other, 0) : layout.at(other, 0, 0)) +
                                        group * nttLanes;
                transformColumn(pass, column, axis, inverse, scratch);
            });
        }
    };
    if (inverse) {
        columnsPass(0);
        columnsPass(1);
        rowsPass();
    } else {
        rowsPass();
        columnsPass(1);
        columnsPass(0);
    }
}

}  // namespace

void addTransformPairs(const BitCorrelation& input, const OffsetRows& rows, const std::array<std::int64_t, 3>& reach,
                       const PairTransformPlan& plan, IsaLevel level, int team, StopSignal& stop,
                       std::vector<std::uint64_t>& sums) {
    std::array<Axis, 3> axes;
    for (int a = 0; a < 3; ++a) {
        Axis& axis = axes[static_cast<std::size_t>(a)];
        axis.n = input.extent[a];
        axis.T = plan.size[a];
        axis.M = plan.length[a];
        axis.reach = reach[a];
        axis.centreFirst = input.box.lo[a];
        axis.centreLast = input.box.hi[a];
        // A periodic extent shorter than its transform is laid out extended
        // by the reach on both sides; a cyclic one wraps by itself.
        const bool extended = input.periodic && axis.T != axis.n;
        axis.partnerFirst = extended ? -axis.reach : 0;
        axis.partnerLast = extended ? axis.n + axis.reach : axis.n;
    }
    const std::vector<LagMagnitude> magnitudes = lagMagnitudes(rows, reach);
    std::vector<std::int64_t> slotStart(magnitudes.size() + 1, 0);
    for (std::size_t i = 0; i < magnitudes.size(); ++i) {
        slotStart[i + 1] = slotStart[i] + lagSigns(magnitudes[i], input.symmetric);
    }
    const std::int64_t slots = slotStart.back();
    const Layout layout = layoutOf(plan.length);
    const Residues first = allocateOrThrow<std::uint32_t>(layout.elements);
    const Residues second = allocateOrThrow<std::uint32_t>(layout.elements);
    const Residues residues = allocateOrThrow<std::uint32_t>(std::max<std::int64_t>(1, slots * plan.moduli));
    const std::int64_t lineLength = std::max({layout.M[0], layout.M[1], layout.rowStride}) * nttLanes;
    const std::int64_t bufferLength = lineLength + 2 * layout.rowStride;
    const Residues buffers = allocateOrThrow<std::uint32_t>(team * bufferLength);
    const std::int64_t classes = plan.split[0] * plan.split[1] * plan.split[2];
    std::vector<std::vector<std::uint64_t>> threadSums(static_cast<std::size_t>(team),
                                                       std::vector<std::uint64_t>(sums.size(), 0));
    // Per prime, its twiddles; per prime and class, the twists (made before
    // the team runs: nothing may throw inside it).
    std::vector<std::array<NttTwiddles, 3>> twiddles;
    std::vector<std::vector<std::array<Twists, 3>>> twists(static_cast<std::size_t>(plan.moduli));
    for (int k = 0; k < plan.moduli; ++k) {
        const NttModulus& m = nttModulus(k);
        twiddles.push_back({nttTwiddles(layout.M[0], m), nttTwiddles(layout.M[1], m), nttTwiddles(layout.M[2], m)});
        for (std::int64_t c = 0; c < classes; ++c) {
            const std::array<std::int64_t, 3> e{c / (plan.split[1] * plan.split[2]), c / plan.split[2] % plan.split[1],
                                                c % plan.split[2]};
            std::array<Twists, 3> classTwists;
            for (int a = 0; a < 3; ++a) {
                const Axis& axis = axes[static_cast<std::size_t>(a)];
                const std::uint32_t root = nttPower(m.generator, (m.p - 1) / static_cast<std::uint64_t>(axis.T), m.p);
                const std::uint32_t inverseRoot = nttPower(root, m.p - 2, m.p);
                Twists& t = classTwists[static_cast<std::size_t>(a)];
                t.centre = twistPowers(inverseRoot, e[a], axis.T, axis.centreFirst, axis.centreLast - axis.centreFirst, m);
                t.partner = twistPowers(root, e[a], axis.T, axis.partnerFirst, axis.partnerLast - axis.partnerFirst, m);
                t.lag = twistPowers(inverseRoot, e[a], axis.T, -axis.reach, 2 * axis.reach + 1, m);
            }
            twists[static_cast<std::size_t>(k)].push_back(std::move(classTwists));
        }
    }
    std::atomic<bool> halt{false};
    runTeam(team, [&](TeamMember& member) {
        Scratch scratch;
        scratch.lines = buffers.get() + member.index() * bufferLength;
        scratch.zeros = scratch.lines + lineLength;
        scratch.discard = scratch.zeros + layout.rowStride;
        std::fill(scratch.zeros, scratch.zeros + layout.rowStride, 0u);
        for (int k = 0; k < plan.moduli && !halt.load(std::memory_order_relaxed); ++k) {
            const NttModulus& modulus = nttModulus(k);
            std::uint32_t* kept = residues.get() + k * slots;
            for (std::int64_t c = 0; c < classes && !halt.load(std::memory_order_relaxed); ++c) {
                const ClassPass pass{input, axes, twists[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)],
                                     layout, modulus, twiddles[static_cast<std::size_t>(k)], level};
                const std::int64_t targetRows = layout.M[0] * layout.M[1];
                member.forEach(2 * targetRows, 1, [&](std::int64_t item) {
                    if (stop.stopRequested()) {
                        return;
                    }
                    const std::int64_t r = item % targetRows;
                    const bool centres = item < targetRows;
                    fillRow(pass, centres, centres ? first.get() : second.get(), r / layout.M[1], r % layout.M[1]);
                });
                transformArray(pass, first.get(), false, member, scratch, stop);
                transformArray(pass, second.get(), false, member, scratch, stop);
                member.forEach(layout.M[0], 1, [&](std::int64_t z) {
                    nttMultiply(first.get() + z * layout.planeStride, second.get() + z * layout.planeStride,
                                layout.M[1] * layout.rowStride, modulus, level);
                });
                transformArray(pass, first.get(), true, member, scratch, stop);
                const std::array<Twists, 3>& t = twists[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
                const std::int64_t pieces = static_cast<std::int64_t>(magnitudes.size());
                member.forEach(pieces, 256, [&](std::int64_t i) {
                    const LagMagnitude& m = magnitudes[static_cast<std::size_t>(i)];
                    std::int64_t slot = slotStart[static_cast<std::size_t>(i)];
                    for (int sz = 0; sz < (m.z != 0 ? 2 : 1); ++sz) {
                        const std::int64_t dz = sz == 0 ? m.z : -m.z;
                        for (int sy = 0; sy < (m.y != 0 ? 2 : 1); ++sy) {
                            const std::int64_t dy = sy == 0 ? m.y : -m.y;
                            for (int sx = 0; sx < (m.x != 0 ? 2 : 1); ++sx) {
                                const std::int64_t dx = sx == 0 ? m.x : -m.x;
                                // When symmetric, only the offsets whose first nonzero component is positive.
                                const std::int64_t leading = dz != 0 ? dz : dy != 0 ? dy : dx;
                                if (input.symmetric && leading < 0) {
                                    continue;
                                }
                                const std::uint32_t factor = montgomeryMultiply(
                                    montgomeryMultiply(t[0].lag[static_cast<std::size_t>(dz + axes[0].reach)],
                                                       t[1].lag[static_cast<std::size_t>(dy + axes[1].reach)], modulus),
                                    t[2].lag[static_cast<std::size_t>(dx + axes[2].reach)], modulus);
                                const std::uint32_t value = first[static_cast<std::size_t>(
                                    layout.at(dz & (layout.M[0] - 1), dy & (layout.M[1] - 1), dx & (layout.M[2] - 1)))];
                                const std::uint32_t term = montgomeryMultiply(value, factor, modulus);
                                kept[slot] = c == 0 ? term : addModulo(kept[slot], term, modulus.p);
                                ++slot;
                            }
                        }
                    }
                });
                if (stop.stopped()) {
                    halt.store(true, std::memory_order_relaxed);
                }
                member.barrier();
            }
        }
        if (halt.load(std::memory_order_relaxed)) {
            return;
        }
        // The residues scaled by 1/(Tz·Ty·Tx) and, with two primes, combined.
        const std::uint64_t volume = static_cast<std::uint64_t>(plan.size[0] * plan.size[1]) *
                                     static_cast<std::uint64_t>(plan.size[2]);
        const std::uint64_t p1 = nttModulus(0).p, p2 = plan.moduli > 1 ? nttModulus(1).p : 1;
        const std::uint32_t unscale1 = nttPower(volume, p1 - 2, static_cast<std::uint32_t>(p1));
        const std::uint32_t unscale2 =
            plan.moduli > 1 ? nttPower(volume, p2 - 2, static_cast<std::uint32_t>(p2)) : 0;
        const std::uint64_t p1Inverse = plan.moduli > 1 ? nttPower(p1, p2 - 2, static_cast<std::uint32_t>(p2)) : 0;
        std::vector<std::uint64_t>& own = threadSums[static_cast<std::size_t>(member.index())];
        member.forEach(static_cast<std::int64_t>(magnitudes.size()), 256, [&](std::int64_t i) {
            const LagMagnitude& m = magnitudes[static_cast<std::size_t>(i)];
            for (std::int64_t slot = slotStart[static_cast<std::size_t>(i)]; slot < slotStart[static_cast<std::size_t>(i) + 1];
                 ++slot) {
                std::uint64_t value = montgomeryMultiply(residues[static_cast<std::size_t>(slot)], unscale1, nttModulus(0));
                if (plan.moduli > 1) {
                    const std::uint64_t r2 =
                        montgomeryMultiply(residues[static_cast<std::size_t>(slots + slot)], unscale2, nttModulus(1));
                    value += p1 * ((r2 + p2 - value % p2) % p2 * p1Inverse % p2);
                }
                const bool zero = m.z == 0 && m.y == 0 && m.x == 0;
                own[static_cast<std::size_t>(m.row)] += input.symmetric && !zero ? 2 * value : value;
            }
        });
    });
    if (halt.load(std::memory_order_relaxed)) {
        return;
    }
    for (const std::vector<std::uint64_t>& own : threadSums) {
        for (std::size_t row = 0; row < sums.size(); ++row) {
            sums[row] += own[row];
        }
    }
}

}  // namespace lithoscope
