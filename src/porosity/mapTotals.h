// The exact running totals of porosity maps: one packed word per voxel (sum
// and count), the windows of the grid points along each axis, and the column
// and row totals a window keeps as it slides. Used by porosityMap.cpp alone.
#pragma once

#include "porosity/window.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace lithoscope {
namespace porosityMaps {

// One word per voxel packs the clamped value (low bits) and a count of one
// (from countShift up). Sums of words taken modulo the word's range are exact
// for every box of at most boxVoxels voxels, however the running sums on the
// way wrapped: the box's own total fits in the word. 32 bits: sum ≤ 100·5242
// < 2^19, count ≤ 5242 < 2^13; 64 bits: sum ≤ 100·2^28 < 2^35, count ≤ 2^28 <
// 2^29; 128 bits: sum and count below 2^64 each, for any image in memory.
using WideWord = unsigned __int128;

template <typename Word>
struct MapPacking;

template <>
struct MapPacking<std::uint32_t> {
    static constexpr unsigned countShift = 19;
    static constexpr std::int64_t boxVoxels = 5242;
};

template <>
struct MapPacking<std::uint64_t> {
    static constexpr unsigned countShift = 35;
    static constexpr std::int64_t boxVoxels = std::int64_t(1) << 28;
};

template <>
struct MapPacking<WideWord> {
    static constexpr unsigned countShift = 64;
};

// Arithmetic rather than a lookup, so that loops over voxels vectorise.
template <typename Word>
inline Word wordOf(std::uint8_t v) {
    return v == 255 ? Word(0) : Word(v < 100 ? v : 100) | (Word(1) << MapPacking<Word>::countShift);
}

// out[i] = the porosity of the packed totals[i], i < n, as porosityOf gives
// it: each total is an integer that converts to float with one rounding,
// however it gets there, so the loops below may run in vector registers.
template <typename Word>
inline void porosityOfTotals(const Word* totals, std::int64_t n, float* out) {
    constexpr unsigned shift = MapPacking<Word>::countShift;
    for (std::int64_t i = 0; i < n; ++i) {
        out[i] = porosityOf(static_cast<std::uint64_t>(totals[i] & ((Word(1) << shift) - 1)),
                            static_cast<std::uint64_t>(totals[i] >> shift));
    }
}

// Sums below 2^19 and counts below 2^13 convert exactly from 32 bits.
template <>
inline void porosityOfTotals(const std::uint32_t* totals, std::int64_t n, float* out) {
    constexpr unsigned shift = MapPacking<std::uint32_t>::countShift;
    for (std::int64_t i = 0; i < n; ++i) {
        const auto sum = static_cast<std::int32_t>(totals[i] & ((1u << shift) - 1));
        const auto count = static_cast<std::int32_t>(totals[i] >> shift);
        out[i] = static_cast<float>(sum) / static_cast<float>(count);
    }
}

// An integer below 2^52 as a double, exactly: its bits under the exponent of
// 2^52, less 2^52. Converting that double to float rounds once.
inline double exactDouble(std::uint64_t value) {
    const std::uint64_t bits = value | 0x4330000000000000u;
    double shifted;
    std::memcpy(&shifted, &bits, sizeof shifted);
    return shifted - 0x1p52;
}

// Sums below 2^35 and counts below 2^29.
template <>
inline void porosityOfTotals(const std::uint64_t* totals, std::int64_t n, float* out) {
    constexpr unsigned shift = MapPacking<std::uint64_t>::countShift;
    for (std::int64_t i = 0; i < n; ++i) {
        const double sum = exactDouble(totals[i] & ((std::uint64_t(1) << shift) - 1));
        const double count = exactDouble(totals[i] >> shift);
        out[i] = static_cast<float>(sum) / static_cast<float>(count);
    }
}

// The windows [begin, end) of the grid points of one axis, clipped to
// [0, extent). An empty window is begin = end inside [0, extent], so neither
// bound decreases from one point to the next.
struct AxisWindows {
    std::vector<std::int64_t> begin;
    std::vector<std::int64_t> end;
    std::int64_t longest = 0;
};

inline AxisWindows axisWindows(std::int64_t first, std::int64_t count, std::int64_t step, std::int64_t halfSize,
                        std::int64_t extent) {
    AxisWindows windows;
    windows.begin.resize(static_cast<std::size_t>(count));
    windows.end.resize(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t centre = first + i * step;
        const std::int64_t lo = std::clamp<std::int64_t>(centre - halfSize, 0, extent);
        const std::int64_t hi = std::clamp<std::int64_t>(centre + halfSize + 1, lo, extent);
        windows.begin[static_cast<std::size_t>(i)] = lo;
        windows.end[static_cast<std::size_t>(i)] = hi;
        windows.longest = std::max(windows.longest, hi - lo);
    }
    return windows;
}

// Moves a running total over the entries [begin, end) to [newBegin, newEnd),
// neither bound decreasing: the entries that enter are added and those that
// leave taken away, a pair in one step; or the total starts afresh when that
// reads fewer entries. Ops: fill(first, end) (the total becomes that of
// entries first … end − 1, first < end), add(i), subtract(i),
// exchange(entering, leaving), clear().
template <typename Ops>
inline void slide(std::int64_t& begin, std::int64_t& end, std::int64_t newBegin, std::int64_t newEnd, Ops& ops) {
    const std::int64_t entering = newEnd - end;
    const std::int64_t leaving = newBegin - begin;
    if (newEnd - newBegin <= entering + leaving) {
        if (newEnd == newBegin) {
            ops.clear();
        } else {
            ops.fill(newBegin, newEnd);
        }
    } else {
        const std::int64_t pairs = std::min(entering, leaving);
        for (std::int64_t p = 0; p < pairs; ++p) {
            ops.exchange(end + p, begin + p);
        }
        for (std::int64_t p = pairs; p < entering; ++p) {
            ops.add(end + p);
        }
        for (std::int64_t p = pairs; p < leaving; ++p) {
            ops.subtract(begin + p);
        }
    }
    begin = newBegin;
    end = newEnd;
}

// The columns' totals over the planes of the window: one word per image row
// [rowFirst, rowEnd) and column [columnFirst, columnFirst + width).
template <typename Word>
struct ColumnOps {
    const std::uint8_t* image;
    std::int64_t d1, d2;
    std::int64_t rowFirst, rowEnd, columnFirst, width;
    Word* columns;

    const std::uint8_t* row(std::int64_t z, std::int64_t y) const { return image + (z * d1 + y) * d2 + columnFirst; }

    template <typename Combine>
    void eachRow(std::int64_t z, Combine combine) const {
        Word* c = columns;
        for (std::int64_t y = rowFirst; y < rowEnd; ++y, c += width) {
            combine(c, row(z, y));
        }
    }

    // Four planes at a time, so that the totals are read and written once
    // for every four planes rather than for each.
    void fill(std::int64_t first, std::int64_t end) {
        const std::int64_t plane = d1 * d2;
        std::int64_t z = first;
        for (; z + 4 <= end; z += 4) {
            const bool fresh = z == first;
            eachRow(z, [w = width, plane, fresh](Word* c, const std::uint8_t* v) {
                for (std::int64_t x = 0; x < w; ++x) {
                    const Word four = (wordOf<Word>(v[x]) + wordOf<Word>(v[x + plane])) +
                                      (wordOf<Word>(v[x + 2 * plane]) + wordOf<Word>(v[x + 3 * plane]));
                    c[x] = fresh ? four : c[x] + four;
                }
            });
        }
        if (z == first) {
            eachRow(z++, [w = width](Word* c, const std::uint8_t* v) {
                for (std::int64_t x = 0; x < w; ++x) {
                    c[x] = wordOf<Word>(v[x]);
                }
            });
        }
        for (; z < end; ++z) {
            add(z);
        }
    }
    void add(std::int64_t z) {
        eachRow(z, [w = width](Word* c, const std::uint8_t* v) {
            for (std::int64_t x = 0; x < w; ++x) {
                c[x] += wordOf<Word>(v[x]);
            }
        });
    }
    void subtract(std::int64_t z) {
        eachRow(z, [w = width](Word* c, const std::uint8_t* v) {
            for (std::int64_t x = 0; x < w; ++x) {
                c[x] -= wordOf<Word>(v[x]);
            }
        });
    }
    void exchange(std::int64_t entering, std::int64_t leaving) {
        const std::int64_t offset = row(leaving, rowFirst) - row(entering, rowFirst);
        eachRow(entering, [w = width, offset](Word* c, const std::uint8_t* v) {
            const std::uint8_t* old = v + offset;
            for (std::int64_t x = 0; x < w; ++x) {
                c[x] += wordOf<Word>(v[x]) - wordOf<Word>(old[x]);
            }
        });
    }
    void clear() { std::fill(columns, columns + (rowEnd - rowFirst) * width, Word(0)); }
};

// A column total in the word of the row totals: the same sum and count,
// repacked when the words differ.
template <typename Word, typename Column>
inline Word widen(Column total) {
    if constexpr (std::is_same_v<Word, Column>) {
        return total;
    } else {
        constexpr unsigned from = MapPacking<Column>::countShift;
        constexpr unsigned to = MapPacking<Word>::countShift;
        return Word(total & ((Column(1) << from) - 1)) | (Word(total >> from) << to);
    }
}

// The totals over the window's planes and rows, per column: sums of rows of
// the column totals (row y is at columns + (y − rowFirst)·width).
template <typename Column, typename Word>
struct RowOps {
    const Column* columns;
    std::int64_t rowFirst, width;
    Word* totals;

    const Column* row(std::int64_t y) const { return columns + (y - rowFirst) * width; }

    void fill(std::int64_t first, std::int64_t end) {
        const Column* c = row(first);
        for (std::int64_t x = 0; x < width; ++x) {
            totals[x] = widen<Word>(c[x]);
        }
        for (std::int64_t y = first + 1; y < end; ++y) {
            add(y);
        }
    }
    void add(std::int64_t y) {
        const Column* c = row(y);
        for (std::int64_t x = 0; x < width; ++x) {
            totals[x] += widen<Word>(c[x]);
        }
    }
    void subtract(std::int64_t y) {
        const Column* c = row(y);
        for (std::int64_t x = 0; x < width; ++x) {
            totals[x] -= widen<Word>(c[x]);
        }
    }
    void exchange(std::int64_t entering, std::int64_t leaving) {
        const Column* in = row(entering);
        const Column* out = row(leaving);
        for (std::int64_t x = 0; x < width; ++x) {
            totals[x] += widen<Word>(in[x]) - widen<Word>(out[x]);
        }
    }
    void clear() { std::fill(totals, totals + width, Word(0)); }
};

}  // namespace porosityMaps
}  // namespace lithoscope
