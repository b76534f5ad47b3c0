// Team sizes chosen by teamSizeFor, and the threads that really run them, for
// the tests of forked children and of low memory limits.
#include "common/workControl.h"

#include <omp.h>

extern "C" int teamSize(unsigned requested) { return lithoscope::teamSizeFor(requested); }

// Threads that really ran the region asked for with teamSizeFor(requested).
extern "C" int teamThreads(unsigned requested) {
    int threads = 0;
#pragma omp parallel num_threads(lithoscope::teamSizeFor(requested))
    {
#pragma omp single
        threads = omp_get_num_threads();
    }
    return threads;
}
