"""One side-by-side timer for every benchmark.

    timings = sideBySide({"ours": ours, "peer": peer}, rounds=5, warmup=1)
    print(timings.table(reference="ours"))
    timings.ratio("peer", "ours")      # peer's minimum / ours

Every function is called `warmup` times first (caches, page faults, thread
pools, lazy imports), then once per round, the functions in a freshly shuffled
order each round, so that a noisy moment of a shared machine falls on all of
them alike and none always runs right after the same neighbour. Minimum and
median of the rounds are reported."""

import argparse
import gc
import random
import statistics
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, Mapping, Optional, Tuple

LEAST_ROUNDS = 5


@dataclass(frozen=True)
class Timing:
    """Seconds of every round of one function, and the result of its last call."""

    times: Tuple[float, ...]
    result: Any = field(default=None, repr=False)

    @property
    def minimum(self) -> float:
        return min(self.times)

    @property
    def median(self) -> float:
        return statistics.median(self.times)


class Timings(Mapping[str, Timing]):
    """The timings of one `sideBySide` run, by name, in the order given."""

    def __init__(self, timings: Dict[str, Timing]):
        self._timings = dict(timings)

    def __getitem__(self, name: str) -> Timing:
        return self._timings[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._timings)

    def __len__(self) -> int:
        return len(self._timings)

    def ratio(self, name: str, reference: str, statistic: str = "minimum") -> float:
        """Time of `name` over the time of `reference` (above 1: reference faster)."""
        return getattr(self[name], statistic) / getattr(self[reference], statistic)

    def table(self, reference: Optional[str] = None, unit: float = 1e-3, unitName: str = "ms") -> str:
        """A Markdown table of minimum and median and, given a `reference`,
        the ratios of each to the reference's (above 1: reference faster)."""
        header = f"| implementation | min ({unitName}) | median ({unitName}) |"
        rule = "|---|---:|---:|"
        if reference:
            header += " min / reference's | median / reference's |"
            rule += "---:|---:|"
        lines = [header, rule]
        for name, timing in self.items():
            line = f"| {name} | {timing.minimum / unit:.4g} | {timing.median / unit:.4g} |"
            if reference:
                line += f" {self.ratio(name, reference):.3g} | {self.ratio(name, reference, 'median'):.3g} |"
            lines.append(line)
        if reference:
            lines.append(f"\nreference: {reference}; {len(self[reference].times)} rounds")
        return "\n".join(lines)


def timeOnce(function: Callable[[], Any], collecting: bool = False) -> Tuple[float, Any]:
    """Seconds of one call and its result. The cyclic garbage collector is off
    during the call unless `collecting`, as timeit does: when a full
    collection falls into a call depends on every object the process holds,
    not on the function timed."""
    gc.collect()
    if not collecting:
        gc.disable()
    try:
        start = time.perf_counter()
        result = function()
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    return elapsed, result


def sideBySide(functions: Mapping[str, Callable[[], Any]], rounds: int = LEAST_ROUNDS, warmup: int = 1,
               collecting: bool = False, seed: Optional[int] = None, selfTimed: bool = False) -> Timings:
    """Times the named functions side by side: `warmup` untimed calls of
    each, then `rounds` rounds (at least 5) in which each is called once, in
    a shuffled order. `seed` fixes the orders. With `selfTimed`, each function
    returns the seconds it measured itself (a call in a child process, timed
    there), which stand for its time."""
    if rounds < LEAST_ROUNDS:
        raise ValueError(f"rounds must be at least {LEAST_ROUNDS}, not {rounds}")
    if warmup < 1:
        raise ValueError(f"warmup must be at least 1, not {warmup}")
    if not functions:
        raise ValueError("no functions to time")
    names = list(functions)
    results = {}
    for _ in range(warmup):
        for name in names:
            results[name] = functions[name]()
    times: Dict[str, list] = {name: [] for name in names}
    shuffler = random.Random(seed)
    for _ in range(rounds):
        order = names[:]
        shuffler.shuffle(order)
        for name in order:
            elapsed, results[name] = timeOnce(functions[name], collecting)
            times[name].append(results[name] if selfTimed else elapsed)
    return Timings({name: Timing(tuple(times[name]), results[name]) for name in names})



def timingsThenMemory(description: str, timings: Callable[[int], Any], memory: Callable[[], Any],
                      rounds: int = 7) -> None:
    """The command line of a benchmark that times side by side, then measures
    memory in fresh processes: `timings(rounds)` with --rounds K (at least
    5), then `memory()` unless --skip-memory."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--skip-memory", action="store_true")
    arguments = parser.parse_args()
    timings(max(LEAST_ROUNDS, arguments.rounds))
    if not arguments.skip_memory:
        memory()
