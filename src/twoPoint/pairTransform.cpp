// The transform path: per prime and frequency class, the two arrays filled
// from the bit volumes (folded and twisted along x, then y, then z; the
// stages along x and y are shared by the classes that follow and run on the
// whole team), transformed along x, y and z, multiplied, transformed back,
// and every kept lag's term added up, untwisted. A class runs on one thread
// in its own arrays, so that a team meets at a barrier only between classes
// along x. The arrays' rows along x are padded to whole lines of nttLanes;
// every transform works on nttLanes lines at a time in a line buffer.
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

// The voxels one array is filled from: the centres (owned box, laid in
// reverse: position −t of coordinate t) or the partners (position t, read at
// t modulo the extent), and their stage arrays.
struct Region {
    std::array<std::int64_t, 3> first{}, last{}, span{};
    std::int64_t sign = 1;
    const std::uint64_t* bits = nullptr;
    bool centres = false;
    std::uint32_t *byX = nullptr, *byY = nullptr;  // folded along x; along x and y
};

Region regionOf(const BitCorrelation& input, const std::array<Axis, 3>& axes, bool centres) {
    Region region;
    region.centres = centres;
    region.sign = centres ? -1 : 1;
    region.bits = centres ? input.centres : input.partners;
    for (std::size_t a = 0; a < 3; ++a) {
        region.first[a] = centres ? axes[a].centreFirst : axes[a].partnerFirst;
        region.last[a] = centres ? axes[a].centreLast : axes[a].partnerLast;
        region.span[a] = region.last[a] - region.first[a];
    }
    return region;
}

const std::vector<std::uint32_t>& twistOf(const ClassPass& pass, const Region& region, int axis) {
    const Twists& t = pass.twists[static_cast<std::size_t>(axis)];
    return region.centres ? t.centre : t.partner;
}

// The filling in three stages, each a fold and twist along one axis, so that
// the bits are read once per class along x and the later stages are dense:
// row r = (z, y) of the region folded along x into byX.
void foldAlongX(const ClassPass& pass, const Region& region, std::int64_t r) {
    const Axis &az = pass.axes[0], &ay = pass.axes[1], &ax = pass.axes[2];
    const std::int64_t z = region.first[0] + r / region.span[1], y = region.first[1] + r % region.span[1];
    std::uint32_t* target = region.byX + r * pass.layout.rowStride;
    std::fill(target, target + pass.layout.rowStride, 0u);
    const std::int64_t mx = ax.M - 1, firstX = region.first[2];
    const std::uint32_t* twistX = twistOf(pass, region, 2).data();
    const std::uint64_t* row =
        region.bits + (wrapped(z, az.n) * pass.input.extent[1] + wrapped(y, ay.n)) * pass.input.rowWords;
    // The x range in pieces of one period of the extent.
    for (std::int64_t start = firstX; start < region.last[2];) {
        const std::int64_t period = start - wrapped(start, ax.n);
        const std::int64_t end = std::min(region.last[2], period + ax.n);
        forEachBit(row, start - period, end - period, [&](std::int64_t bit) {
            const std::int64_t x = bit + period;
            std::uint32_t& slot = target[(region.sign * x) & mx];
            slot = addModulo(slot, twistX[x - firstX], pass.modulus.p);
        });
        start = end;
    }
}

// Row (z, qy) of byY of class ey along y: the rows of byX at plane z whose
// y lies at qy, twisted.
void foldAlongY(const ClassPass& pass, const Region& region, std::int64_t ey, std::int64_t item) {
    const std::int64_t my = pass.layout.M[1], stride = pass.layout.rowStride;
    const std::int64_t lz = item / my, qy = item % my;
    std::uint32_t* target = region.byY + (ey * region.span[0] * my + item) * stride;
    std::fill(target, target + stride, 0u);
    const std::vector<std::uint32_t>& twist = twistOf(pass, region, 1);
    const std::int64_t firstY = region.first[1];
    for (std::int64_t y = firstY + wrapped(region.sign * qy - firstY, my); y < region.last[1]; y += my) {
        nttMultiplyAdd(target, region.byX + (lz * region.span[1] + y - firstY) * stride,
                       twist[static_cast<std::size_t>(y - firstY)], stride, pass.modulus, pass.level);
    }
}

// Row (qz, qy) of the array: the rows of byY of class ey whose z lies at
// qz, twisted.
void foldAlongZ(const ClassPass& pass, const Region& region, std::int64_t ey, std::uint32_t* array, std::int64_t item) {
    const std::int64_t mz = pass.layout.M[0], my = pass.layout.M[1], stride = pass.layout.rowStride;
    const std::int64_t qz = item / my, qy = item % my;
    std::uint32_t* target = array + pass.layout.at(qz, qy, 0);
    std::fill(target, target + stride, 0u);
    const std::vector<std::uint32_t>& twist = twistOf(pass, region, 0);
    const std::int64_t firstZ = region.first[0];
    for (std::int64_t z = firstZ + wrapped(region.sign * qz - firstZ, mz); z < region.last[0]; z += mz) {
        nttMultiplyAdd(target, region.byY + ((ey * region.span[0] + z - firstZ) * my + qy) * stride,
                       twist[static_cast<std::size_t>(z - firstZ)], stride, pass.modulus, pass.level);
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

// Every transform along the axes of more than one point of a thread's own
// array: x, y, z forward, or z, y, x back.
void transformArray(const ClassPass& pass, std::uint32_t* array, bool inverse, const Scratch& scratch) {
    const Layout& layout = pass.layout;
    const std::int64_t groups = layout.rowStride / nttLanes;
    const auto rowsPass = [&] {
        if (layout.M[2] > 1) {
            for (std::int64_t row = 0; row < layout.M[0] * layout.M[1]; row += nttLanes) {
                transformRows(pass, array, row, inverse, scratch);
            }
        }
    };
    const auto columnsPass = [&](int axis) {
        if (layout.M[static_cast<std::size_t>(axis)] > 1) {
            for (std::int64_t other = 0; other < layout.M[axis == 0 ? 1 : 0]; ++other) {
                for (std::int64_t group = 0; group < groups; ++group) {
                    std::uint32_t* column = array + (axis == 0 ? layout.at(0, other, 0) : layout.at(other, 0, 0)) +
                                            group * nttLanes;
                    transformColumn(pass, column, axis, inverse, scratch);
                }
            }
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

// Class c as (e_z, e_y, e_x).
std::array<std::int64_t, 3> classOf(std::int64_t c, const std::array<std::int64_t, 3>& split) {
    return {c % split[0], c / split[0] % split[1], c / (split[0] * split[1])};
}

std::int64_t classIndex(const std::array<std::int64_t, 3>& e, const std::array<std::int64_t, 3>& split) {
    return e[0] + split[0] * (e[1] + split[1] * e[2]);
}

}  // namespace

std::uint64_t transformClassBytes(const std::array<std::int64_t, 3>& length) {
    return 4 * static_cast<std::uint64_t>(layoutOf(length).elements);
}

std::uint64_t transformThreadBytes(const std::array<std::int64_t, 3>& length) {
    const Layout layout = layoutOf(length);
    const std::int64_t lineLength = std::max({layout.M[0], layout.M[1], layout.rowStride}) * nttLanes;
    return 4 * static_cast<std::uint64_t>(layout.elements + lineLength + 2 * layout.rowStride);
}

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
    team = std::max(1, std::min(team, plan.team));
    // The classes' terms of every lag add up without reduction: each is below
    // p < 2^31, and there are far fewer than 2^32 classes.
    const std::int64_t roundClasses = plan.split[0] * plan.split[1];
    const Residues results = allocateOrThrow<std::uint32_t>(roundClasses * layout.elements, "pair transform's products of a round of classes");
    LargeArray<std::uint64_t> totals = allocateOrThrow<std::uint64_t>(std::max<std::int64_t>(1, slots * plan.moduli), "pair transform's lag totals");
    std::fill(totals.get(), totals.get() + slots * plan.moduli, 0);
    std::array<Region, 2> regions{regionOf(input, axes, true), regionOf(input, axes, false)};
    std::array<Residues, 4> stages;
    for (std::size_t k = 0; k < 2; ++k) {
        const Region& region = regions[k];
        stages[2 * k] = allocateOrThrow<std::uint32_t>(region.span[0] * region.span[1] * layout.rowStride,
                                                       "pair transform's rows along x");
        stages[2 * k + 1] =
            allocateOrThrow<std::uint32_t>(plan.split[1] * region.span[0] * layout.M[1] * layout.rowStride,
                                           "pair transform's rows along y");
        regions[k].byX = stages[2 * k].get();
        regions[k].byY = stages[2 * k + 1].get();
    }
    // A thread's partners' array, line buffer, row of zeros and row that
    // takes writes to no row; the centres' array of a class is its result's.
    const std::int64_t threadLength = static_cast<std::int64_t>(transformThreadBytes(plan.length) / 4);
    const std::int64_t lineLength = std::max({layout.M[0], layout.M[1], layout.rowStride}) * nttLanes;
    const Residues buffers = allocateOrThrow<std::uint32_t>(team * threadLength, "pair transform's thread buffers");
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
            const std::array<std::int64_t, 3> e = classOf(c, plan.split);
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
        std::uint32_t* own = buffers.get() + member.index() * threadLength;
        std::uint32_t* second = own;
        Scratch scratch;
        scratch.lines = second + layout.elements;
        scratch.zeros = scratch.lines + lineLength;
        scratch.discard = scratch.zeros + layout.rowStride;
        std::fill(scratch.zeros, scratch.zeros + layout.rowStride, 0u);
        // Both regions' items of one stage in one loop: those of the centres first.
        const auto bothRegions = [&](std::int64_t centreItems, std::int64_t partnerItems, auto&& stage) {
            member.forEach(centreItems + partnerItems, 1, [&](std::int64_t item) {
                if (!stop.stopRequested()) {
                    const bool centres = item < centreItems;
                    stage(regions[centres ? 0 : 1], centres ? item : item - centreItems);
                }
            });
        };
        for (int k = 0; k < plan.moduli && !halt.load(std::memory_order_relaxed); ++k) {
            const NttModulus& modulus = nttModulus(k);
            std::uint64_t* kept = totals.get() + k * slots;
            const auto passOf = [&](std::int64_t c) {
                return ClassPass{input, axes, twists[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)],
                                 layout, modulus, twiddles[static_cast<std::size_t>(k)], level};
            };
            // Per class along x: both regions folded along x, then along y
            // for every class along y; then its classes, one per thread, and
            // their lags, each lag on one thread.
            for (std::int64_t ex = 0; ex < plan.split[2] && !halt.load(std::memory_order_relaxed); ++ex) {
                const ClassPass xPass = passOf(classIndex({0, 0, ex}, plan.split));
                bothRegions(regions[0].span[0] * regions[0].span[1], regions[1].span[0] * regions[1].span[1],
                            [&](const Region& region, std::int64_t r) { foldAlongX(xPass, region, r); });
                bothRegions(plan.split[1] * regions[0].span[0] * layout.M[1],
                            plan.split[1] * regions[1].span[0] * layout.M[1], [&](const Region& region, std::int64_t r) {
                                const std::int64_t perClass = region.span[0] * layout.M[1];
                                foldAlongY(passOf(classIndex({0, r / perClass, ex}, plan.split)), region,
                                           r / perClass, r % perClass);
                            });
                member.forEach(roundClasses, 1, [&](std::int64_t item) {
                    if (stop.stopRequested()) {
                        return;
                    }
                    const std::array<std::int64_t, 3> e{item % plan.split[0], item / plan.split[0], ex};
                    const ClassPass pass = passOf(classIndex(e, plan.split));
                    std::uint32_t* first = results.get() + item * layout.elements;
                    for (std::int64_t r = 0; r < layout.M[0] * layout.M[1]; ++r) {
                        foldAlongZ(pass, regions[0], e[1], first, r);
                        foldAlongZ(pass, regions[1], e[1], second, r);
                    }
                    transformArray(pass, first, false, scratch);
                    transformArray(pass, second, false, scratch);
                    for (std::int64_t z = 0; z < layout.M[0]; ++z) {
                        nttMultiply(first + z * layout.planeStride, second + z * layout.planeStride,
                                    layout.M[1] * layout.rowStride, modulus, level);
                    }
                    transformArray(pass, first, true, scratch);
                });
                member.forEach(static_cast<std::int64_t>(magnitudes.size()), 64, [&](std::int64_t i) {
                    const LagMagnitude& m = magnitudes[static_cast<std::size_t>(i)];
                    for (std::int64_t item = 0; item < roundClasses; ++item) {
                        const std::array<std::int64_t, 3> e{item % plan.split[0], item / plan.split[0], ex};
                        const std::array<Twists, 3>& t =
                            twists[static_cast<std::size_t>(k)][static_cast<std::size_t>(classIndex(e, plan.split))];
                        const std::uint32_t* result = results.get() + item * layout.elements;
                        std::int64_t slot = slotStart[static_cast<std::size_t>(i)];
                        for (int sz = 0; sz < (m.z != 0 ? 2 : 1); ++sz) {
                            const std::int64_t dz = sz == 0 ? m.z : -m.z;
                            for (int sy = 0; sy < (m.y != 0 ? 2 : 1); ++sy) {
                                const std::int64_t dy = sy == 0 ? m.y : -m.y;
                                const std::uint32_t factor = montgomeryMultiply(
                                    t[0].lag[static_cast<std::size_t>(dz + axes[0].reach)],
                                    t[1].lag[static_cast<std::size_t>(dy + axes[1].reach)], modulus);
                                const std::uint32_t* plane =
                                    result + layout.at(dz & (layout.M[0] - 1), dy & (layout.M[1] - 1), 0);
                                for (int sx = 0; sx < (m.x != 0 ? 2 : 1); ++sx) {
                                    const std::int64_t dx = sx == 0 ? m.x : -m.x;
                                    // When symmetric, only the offsets whose first nonzero component is positive.
                                    const std::int64_t leading = dz != 0 ? dz : dy != 0 ? dy : dx;
                                    if (input.symmetric && leading < 0) {
                                        continue;
                                    }
                                    kept[slot] += montgomeryMultiply(
                                        plane[dx & (layout.M[2] - 1)],
                                        montgomeryMultiply(factor, t[2].lag[static_cast<std::size_t>(dx + axes[2].reach)],
                                                           modulus),
                                        modulus);
                                    ++slot;
                                }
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
        const std::uint32_t unscale2 = plan.moduli > 1 ? nttPower(volume, p2 - 2, static_cast<std::uint32_t>(p2)) : 0;
        const std::uint64_t p1Inverse = plan.moduli > 1 ? nttPower(p1, p2 - 2, static_cast<std::uint32_t>(p2)) : 0;
        std::vector<std::uint64_t>& rowSums = threadSums[static_cast<std::size_t>(member.index())];
        member.forEach(static_cast<std::int64_t>(magnitudes.size()), 256, [&](std::int64_t i) {
            const LagMagnitude& m = magnitudes[static_cast<std::size_t>(i)];
            for (std::int64_t slot = slotStart[static_cast<std::size_t>(i)];
                 slot < slotStart[static_cast<std::size_t>(i) + 1]; ++slot) {
                std::uint64_t value = montgomeryMultiply(static_cast<std::uint32_t>(totals[slot] % p1), unscale1,
                                                         nttModulus(0));
                if (plan.moduli > 1) {
                    const std::uint64_t r2 = montgomeryMultiply(static_cast<std::uint32_t>(totals[slots + slot] % p2),
                                                                unscale2, nttModulus(1));
                    value += p1 * ((r2 + p2 - value % p2) % p2 * p1Inverse % p2);
                }
                const bool zero = m.z == 0 && m.y == 0 && m.x == 0;
                rowSums[static_cast<std::size_t>(m.row)] += input.symmetric && !zero ? 2 * value : value;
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
