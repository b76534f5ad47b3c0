"""Best-of timing for the benchmarks, side by side in one run."""

import gc
import os
import math
import time


def bestTime(function, repeat=3, minimumTime=0.0, collecting=False):
    """Fastest of at least `repeat` runs (and of more, up to 100, while they
    take under `minimumTime` seconds in all), with the result of the last run.
    The cyclic garbage collector is off while timing unless `collecting`, as
    timeit does: when a full collection falls into a call depends on every
    object the process has allocated, not on the function timed."""
    times, result = [], None
    while len(times) < repeat or (sum(times) < minimumTime and len(times) < 100):
        gc.collect()
        if not collecting:
            gc.disable()
        try:
            start = time.perf_counter()
            result = function()
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(times), result


def sideBySide(functions, repeat=3, collecting=False):
    """Best time of each named function, the functions taking turns in every
    round so that a noisy moment of the machine falls on all of them alike."""
    best = {name: math.inf for name in functions}
    for _ in range(repeat):
        for name, function in functions.items():
            elapsed, _ = bestTime(function, repeat=1, collecting=collecting)
            best[name] = min(best[name], elapsed)
    return best


# How soon a long call must give up after SIGINT. The sanitizers slow the
# blocks between two polls several times over, so their run allows more.
INTERRUPT_LATENCY = 2.0 if os.environ.get("LITHOSCOPE_SANITIZED") else 0.5
