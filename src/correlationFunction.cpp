#include "correlationFunction.h"

#include "common/distanceShells.h"
#include "correlation/fieldClass.h"
#include "correlation/shellKernel.h"
#include "correlation/transform/transform.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace lithoscope {

namespace {

struct Shells {
    std::int64_t kernelRadius = 0;
    std::vector<float> distanceShells;
    std::array<std::int64_t, 3> kernelHalfSize{};
};

Shells shellsFor(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount, std::uint32_t step) {
    if (step == 0) {
        throw std::invalid_argument("step must be at least 1, got 0");
    }
    if (Z < 1 || Y < 1 || X < 1) {
        throw std::invalid_argument("field must not have an empty axis, got shape " + extentsText(Z, Y, X));
    }
    Shells shells;
    buildDistanceShells(Z, Y, X, rowCount, shells.distanceShells, shells.kernelHalfSize, shells.kernelRadius);
    return shells;
}

std::vector<KernelOffset> kernelOffsets(const ShellIndexKernel& kernel) {
    std::vector<KernelOffset> offsets(kernel.entryCount());
    forEachEntry(kernel, [&](std::size_t e, std::int32_t dz, std::int32_t dy, std::int32_t dx) {
        offsets[e] = {dz, dy, dx, kernel.entryShells[e]};
    });
    return offsets;
}

// On a path whose result is the same on any team (all but the loop order):
// at most the threads that each have about teamShare seconds of work at one
// thread's rate, so that a call of a few milliseconds does not wait for a
// whole team to wake on a busy host. More than half the team is the whole
// team: calls of similar sizes then share one.
constexpr double teamShare = 4e-3;

int teamForSeconds(double seconds, int teamSize) {
    const int team = static_cast<int>(std::clamp(std::ceil(seconds / teamShare), 1.0, static_cast<double>(teamSize)));
    return 2 * team > teamSize ? teamSize : team;
}

// About one thread's rate on a current x86 core: pairs per second of each path.
constexpr double nonzeroPairsPerSecond = 2e11;
constexpr double integerProductsPerSecond = 2e10;
constexpr double floatBlocksPerSecond = 5e9;
// The exact paths' own passes over the field (bit planes, or integers, laid
// out by step phases) cost about 6 ns a voxel on one thread, more than the
// pairs at a step above 1 (12 of 15 ms on 128³ at step 4, AMD EPYC). They
// count 20 ns here: at 6 ns a team of three left steps 2–4 slower than step 1
// (9 ms against 7 ms), as the passes are partly serial; at 20 ns about eleven
// threads take 5–7 ms.
constexpr double exactSetupSecondsPerVoxel = 2e-8;

[[noreturn]] void refusePath(const char* path) {
    throw std::invalid_argument(std::string("the field does not qualify for ") + path);
}

}  // namespace

void checkCorrelationArguments(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount,
                               std::uint32_t step) {
    shellsFor(Z, Y, X, rowCount, step);
}

AccumulationPath computeCorrelationTable(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X,
                                         double* table, std::uint64_t rowCount, std::uint32_t step,
                                         std::uint32_t threadCount, StopSignal& stop,
                                         const AccumulationChoice& choice) {
    AccumulationPath path = choice.path;
    const Shells shells = shellsFor(Z, Y, X, rowCount, step);

    // One thread keeps the loop order of the sums; any other count takes a
    // scheme whose result is the same for every team, so the team may be
    // smaller than asked (capped at the processors, one in a forked child).
    const std::uint32_t requested =
        threadCount == 0 ? static_cast<std::uint32_t>(std::max(1, omp_get_max_threads())) : threadCount;
    const bool ordered = requested <= 1;
    const int teamSize = teamSizeFor(threadCount);

    // Shells from rowCount on are never reported, so they are not accumulated.
    const auto reported = static_cast<std::size_t>(rowCount);
    std::vector<double> shellSums(reported, 0.0);
    std::vector<std::uint64_t> shellCounts(reported, 0);
    const CentreGrid grid = centreGrid(Z, Y, X, step, shells.kernelHalfSize);
    AccumulationPath taken = AccumulationPath::automatic;
    if (reported > 0 && grid.centres() > 0) {
        ShellIndexKernel kernel;
        buildShellIndexKernel(shells.distanceShells, shells.kernelHalfSize, shells.kernelRadius, reported, teamSize,
                              stop, kernel);
        stop.throwIfStopped();
        // Every centre sees the same kernel, so counts are multiplicities times centres.
        shellCounts = shellMultiplicities(kernel, reported);
        std::uint64_t largestCount = 0;
        for (std::uint64_t& count : shellCounts) {
            count *= grid.centres();
            largestCount = std::max(largestCount, count);
        }

        const double pairCount = static_cast<double>(grid.centres()) * static_cast<double>(kernel.entryCount());
        ExactChoice exact;
        LargeArray<std::uint8_t> nonzeroBytes;
        // The team of a direct path, sized to its work. The parallel passes of
        // a call run on one team where they can.
        const auto teamOf = [&](AccumulationPath direct) {
            const double rate = direct == AccumulationPath::nonzeroPairs      ? nonzeroPairsPerSecond
                                : direct == AccumulationPath::integerProducts ? integerProductsPerSecond
                                                                              : floatBlocksPerSecond;
            const bool exactDirect =
                direct == AccumulationPath::nonzeroPairs || direct == AccumulationPath::integerProducts;
            const double setupSeconds = exactDirect ? static_cast<double>(Z * Y * X) * exactSetupSecondsPerVoxel : 0.0;
            return teamForSeconds(pairCount / rate + setupSeconds, teamSize);
        };
        if (path != AccumulationPath::loopOrder && path != AccumulationPath::floatBlocks) {
            const ReadingTeams readingTeams{teamOf(AccumulationPath::nonzeroPairs),
                                            teamOf(AccumulationPath::integerProducts)};
            const FieldClass facts =
                classifyField(field, static_cast<std::uint64_t>(Z * Y * X), largestCount, readingTeams, stop,
                              nonzeroBytes);
            stop.throwIfStopped();
            exact = chooseExactSums(facts, largestCount);
        }
        // The exact sums by transform where they cost less than the direct sum.
        TransformPlan transform;
        const bool integerSums = exact.sums == ExactSums::indicator || exact.sums == ExactSums::multiples;
        if (integerSums &&
            (path == AccumulationPath::automatic || path == AccumulationPath::exactTransform)) {
            transform = planTransform(grid, exact.reading.indicator ? 1 : exact.reading.largest, chosenIsaLevel());
            const bool indicator = exact.sums == ExactSums::indicator;
            // The integer products have no popcount kernels: they run portable there.
            const IsaLevel level = chosenIsaLevel();
            const IsaLevel directLevel = indicator || level != IsaLevel::popcount ? level : IsaLevel::portable;
            if (path == AccumulationPath::automatic && transform.usable &&
                transform.seconds < directExactSeconds(grid, kernel.entryCount(), indicator, directLevel)) {
                path = AccumulationPath::exactTransform;
            }
        }
        if (path == AccumulationPath::automatic) {
            const bool rounded = exact.sums == ExactSums::rounded && (!ordered || exact.loopOrderExact);
            path = exact.sums == ExactSums::indicator ? AccumulationPath::nonzeroPairs
                   : exact.sums == ExactSums::multiples ? AccumulationPath::integerProducts
                   : rounded                            ? AccumulationPath::roundedProducts
                   : ordered                            ? AccumulationPath::loopOrder
                                                        : AccumulationPath::floatBlocks;
        }
        const int workTeam = teamOf(path);
        switch (path) {
        case AccumulationPath::loopOrder:
            accumulateInLoopOrder(field, grid, kernel, chosenIsaLevel(), stop, shellSums);
            break;
        case AccumulationPath::floatBlocks:
            accumulateInFloatBlocks(field, grid, kernel, chosenIsaLevel(), workTeam, stop, shellSums);
            break;
        case AccumulationPath::integerProducts: {
            if (!integerSums) {
                refusePath("integer products");
            }
            std::vector<std::int64_t> totals(reported, 0);
            accumulateIntegerProducts(field, grid, kernel, exact.reading, chosenIsaLevel(), workTeam, stop, totals);
            for (std::size_t shell = 0; shell < reported; ++shell) {
                shellSums[shell] = exactShellSum(exact, totals[shell]);
            }
            break;
        }
        case AccumulationPath::roundedProducts:
            if (!exact.roundable) {
                refusePath("rounded products");
            }
            accumulateRoundedProducts(field, grid, kernel, exact.exponent, exact.largestProduct, chosenIsaLevel(),
                                      workTeam, stop, shellSums);
            break;
        case AccumulationPath::nonzeroPairs: {
            if (exact.sums != ExactSums::indicator) {
                refusePath("nonzero pairs");
            }
            std::vector<std::uint64_t> pairs(reported, 0);
            countNonzeroPairs(nonzeroBytes.get(), Z, Y, X, grid.step, grid.halfSize, kernelOffsets(kernel),
                              workTeam, stop, pairs);
            for (std::size_t shell = 0; shell < reported; ++shell) {
                shellSums[shell] = exactShellSum(exact, static_cast<std::int64_t>(pairs[shell]));
            }
            break;
        }
        case AccumulationPath::exactTransform: {
            if (!transform.usable) {
                refusePath("the transform");
            }
            nonzeroBytes.reset();
            std::vector<std::int64_t> totals(reported, 0);
            // At least the team the field was read on, that of its direct path.
            const int readingTeam = teamOf(exact.sums == ExactSums::indicator ? AccumulationPath::nonzeroPairs
                                                                              : AccumulationPath::integerProducts);
            accumulateByTransform(field, grid, kernel, exact.reading, transform, chosenIsaLevel(),
                                  threadCount == 0 ? std::max(transformTeamSize(transform, teamSize), readingTeam)
                                                   : teamSize,
                                  stop, totals);
            for (std::size_t shell = 0; shell < reported; ++shell) {
                shellSums[shell] = exactShellSum(exact, totals[shell]);
            }
            break;
        }
        case AccumulationPath::automatic:
            break;
        }
        taken = path;
    }
    stop.stopRequestedNow();
    stop.throwIfStopped();
    for (std::size_t j = 0; j < reported; ++j) {
        const double divisor = static_cast<double>(static_cast<float>(shellCounts[j]));
        table[2 * j] = static_cast<double>(shells.distanceShells[j]);
        table[2 * j + 1] = shellSums[j] / divisor;
    }
    return taken;
}

void computeCorrelationFunction(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X, double* table,
                                std::uint64_t rowCount, std::uint32_t step, std::uint32_t threadCount,
                                StopSignal& stop) {
    computeCorrelationTable(field, Z, Y, X, table, rowCount, step, threadCount, stop, AccumulationChoice());
}

}  // namespace lithoscope
