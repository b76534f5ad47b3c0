// Test driver of the correlation's accumulation paths: runs one path at a
// given kernel level, so that every path and instruction set can be compared
// with the loop order. Built by the test suite from the module's sources.
#include "correlation/fieldClass.h"
#include "correlationFunction.h"
#include "correlation/transform/transform.h"
#include "kernelLevelCap.h"

#include <stdexcept>

using namespace lithoscope;

extern "C" {

// The path taken (AccumulationPath as int), −1 when the path was refused for
// the field, −2 when this CPU cannot execute the kernel level asked for.
// moduli caps the primes of the transform path.
int correlationTable(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X, double* table,
                     std::uint64_t rowCount, std::uint32_t step, std::uint32_t threadCount, int path, int level,
                     int moduli) {
    const KernelLevelCap cap(level);
    if (!cap.executable()) {
        return -2;
    }
    limitTransformModuli(moduli);
    AccumulationChoice choice;
    choice.path = static_cast<AccumulationPath>(path);
    StopSignal stop;
    try {
        return static_cast<int>(
            computeCorrelationTable(field, Z, Y, X, table, rowCount, step, threadCount, stop, choice));
    } catch (const std::invalid_argument&) {
        return -1;
    }
}

// The primes the transform path takes for a block of blockCentres centres
// whose values are at most largest in magnitude (0: the path is refused).
int transformModuliFor(std::uint64_t blockCentres, std::int64_t largest, int moduli) {
    limitTransformModuli(moduli);
    return moduliFor(blockCentres, largest);
}

// The exact sums (ExactSums as int) a field qualifies for when its largest
// shell holds largestPairCount pairs.
int exactSumsFor(const float* field, std::uint64_t voxels, std::uint64_t largestPairCount) {
    StopSignal stop;
    LargeArray<std::uint8_t> nonzeroBytes;
    const FieldClass facts = classifyField(field, voxels, largestPairCount, ReadingTeams{4, 4}, stop, nonzeroBytes);
    return static_cast<int>(chooseExactSums(facts, largestPairCount).sums);
}

}
