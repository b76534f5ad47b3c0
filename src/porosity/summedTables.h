#pragma once

#include "common/workControl.h"
#include "porosity/window.h"

#include <cstddef>

namespace lithoscope {

// How the planes zFirst … zLast are cut into slabs, each with its own summed
// table; windows reaching other planes are visited directly. slabPlanes is 0
// when no table fits.
struct TablePlan {
    std::int64_t zFirst = 0;
    std::int64_t zLast = -1;
    std::int64_t slabPlanes = 0;
    std::int64_t slabCount = 0;
    // 32-bit table words, for calls whose windows are small; larger windows
    // than windowVoxels are visited directly.
    bool narrowWords = false;
    std::int64_t windowVoxels = 0;
    // The query pass may write straight into the caller's array, should the
    // tables turn out to hold every window of the call. The tables of such a
    // call never stop, nor does a query pass in place: both must be short.
    bool inPlaceAllowed = false;

    bool usable() const { return slabPlanes > 0; }
    // Table entries built over the whole call.
    std::int64_t tableEntries(std::int64_t d1, std::int64_t d2) const;
};

// The slabs for planes zFirst … zLast, for windows of up to largestWindow
// voxels, when the tables and the per-point state may take budgetBytes in all
// (one slab needs no per-point state, several 16 bytes per point).
TablePlan planSummedTables(std::int64_t d1, std::int64_t d2, std::int64_t zFirst, std::int64_t zLast,
                           std::int64_t largestWindow, std::int64_t pointCount, std::size_t budgetBytes);

// Where porositySummedTables put the results.
enum class TableResults { none, inPlace, inScratch };

// Computes the results of all N points from summed tables, slab after slab,
// on teamSize threads: straight into porosity[0 … N − 1] when the plan allows
// it and its one slab holds every window (all planes, and words that hold the
// largest half-size of all points, found in the same pass), else into
// scratch[0 … N − 1]. Returns none, with nothing written, when a table or the
// per-point state cannot be allocated. A stop may leave scratch partly
// written, never porosity; the caller asks the signal.
TableResults porositySummedTables(const PorosityInput& in, const TablePlan& plan, float* porosity, float* scratch,
                                  int teamSize, StopSignal& stop);

}  // namespace lithoscope
