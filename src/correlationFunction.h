// The radial two-point correlation of a float32 field: shells, kernel, the
// accumulation path the field's values allow, and the output table.
#pragma once

#include "common/workControl.h"
#include "correlation/accumulation.h"
#include "correlation/bitPlanes/bitPlanes.h"

#include <cstdint>

namespace lithoscope {

// The checks that need only the extents: throws std::invalid_argument for
// step 0, an empty axis, or more rows than the field has distinct lengths.
void checkCorrelationArguments(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount,
                               std::uint32_t step);

// The radial two-point correlation of a (Z, Y, X) float32 field: row j of
// table (table[2j], table[2j + 1]) receives the length of shell j and the mean
// product of its pairs, for j < rowCount. step (at least 1) spaces the centres;
// threadCount 0 leaves the number of threads to the OpenMP default. The table
// is written only once everything else has succeeded; a stop leaves it
// untouched and throws Stopped.
void computeCorrelationFunction(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X, double* table,
                                std::uint64_t rowCount, std::uint32_t step, std::uint32_t threadCount,
                                StopSignal& stop);

// The accumulation paths (order contracts in correlation/accumulation.h).
enum class AccumulationPath {
    automatic, loopOrder, floatBlocks, integerProducts, nonzeroPairs, exactTransform, roundedProducts
};

// A path. automatic: the exact path the field qualifies for (nonzero pairs
// before integer products), or the exact transform where its estimated cost
// is lower; else rounded products for the fields they take, except on one
// thread where they would not give the loop order's sums; else loop order on
// one thread and float blocks on more. The
// kernels of every path are those of the chosen kernel level (cpuFeatures.h).
struct AccumulationChoice {
    AccumulationPath path = AccumulationPath::automatic;
};

// computeCorrelationFunction with the path given, for the paths' tests;
// returns the path taken. An exact path asked for a field that does not
// qualify is refused with std::invalid_argument.
AccumulationPath computeCorrelationTable(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X,
                                         double* table, std::uint64_t rowCount, std::uint32_t step,
                                         std::uint32_t threadCount, StopSignal& stop,
                                         const AccumulationChoice& choice);

}  // namespace lithoscope
