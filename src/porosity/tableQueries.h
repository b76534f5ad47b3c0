// Porosity results looked up in a slab's summed table: eight corners per
// window, a scalar pass and an AVX-512 one giving the same bits.
#pragma once

#include "porosity/summedTables.h"
#include "porosity/tableBuild.h"

#include <algorithm>

namespace lithoscope {

// Packed totals of a window's part inside the slab of planes z0 … z0 +
// planes − 1. The bounds are clamped into the table, so a part outside the
// slab reads two equal corners and comes out 0, with no branch.
inline std::int64_t lowerPlane(const Window& w, std::int64_t z0, std::int64_t planes) {
    return std::clamp<std::int64_t>(w.zLo - z0, 0, planes);
}

// The higher of the two local planes the part reads (an empty one included).
inline std::int64_t upperPlane(const Window& w, std::int64_t z0, std::int64_t planes) {
    return std::clamp<std::int64_t>(w.zHi + 1 - z0, lowerPlane(w, z0, planes), planes);
}

template <typename Word>
inline Word slabPart(const SlabTable<Word>& table, const Window& w, std::int64_t z0, std::int64_t planes) {
    return table.rectangle(upperPlane(w, z0, planes), w) - table.rectangle(lowerPlane(w, z0, planes), w);
}

// A non-empty window reaching planes the tables do not hold, or too large
// for their words.
inline bool beyondPlan(const Window& w, const TablePlan& plan) {
    return !w.empty() &&
           (w.zLo < plan.zFirst || w.zHi > plan.zLast || w.rows() * w.width() > plan.windowVoxels);
}

// The window with its rows and columns clamped so that an empty one has
// hi = lo − 1 inside the table: its rectangles read equal corners.
inline Window tableWindow(Window w, std::int64_t d1, std::int64_t d2) {
    w.yLo = std::min(w.yLo, d1);
    w.yHi = std::max(w.yHi, w.yLo - 1);
    w.xLo = std::min(w.xLo, d2);
    w.xHi = std::max(w.xHi, w.xLo - 1);
    return w;
}

// The results of points begin … end − 1 from a table of the planes z0 …
// z0 + planes − 1, written to out[begin … end − 1]; windows the table does
// not hold are visited directly. Eight points at a time where the CPU runs
// AVX-512.
template <typename Word>
void queryTablePoints(const SlabTable<Word>& table, const PorosityInput& in, const TablePlan& plan, std::int64_t z0,
                      std::int64_t planes, std::int64_t begin, std::int64_t end, float* out);

extern template void queryTablePoints(const SlabTable<std::uint32_t>&, const PorosityInput&, const TablePlan&,
                                      std::int64_t, std::int64_t, std::int64_t, std::int64_t, float*);
extern template void queryTablePoints(const SlabTable<std::uint64_t>&, const PorosityInput&, const TablePlan&,
                                      std::int64_t, std::int64_t, std::int64_t, std::int64_t, float*);

}  // namespace lithoscope
