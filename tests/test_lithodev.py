"""The benchmarks' side-by-side timer: warm-up calls, then rounds in which
every function runs once, in shuffled orders."""

import pytest

from lithodev.timing import sideBySide


def test_warm_up_then_every_function_once_per_round_in_shuffled_orders():
    calls = []
    names = ["a", "b", "c"]
    timings = sideBySide({name: (lambda name=name: calls.append(name) or name) for name in names},
                         rounds=5, warmup=2, seed=3)
    assert calls[:6] == names * 2
    rounds = [calls[6 + 3 * k: 9 + 3 * k] for k in range(5)]
    assert len(calls) == 6 + 15 and all(sorted(order) == names for order in rounds)
    assert len({tuple(order) for order in rounds}) > 1
    for name in names:
        timing = timings[name]
        assert len(timing.times) == 5 and timing.result == name
        assert timing.minimum <= timing.median <= max(timing.times)
    assert list(timings) == names
    assert timings.ratio("a", "a") == 1.0


def test_self_timed_functions_are_timed_by_what_they_return():
    reported = iter([9.0, 1.0, 2.0, 3.0, 4.0, 5.0])
    timings = sideBySide({"child": lambda: next(reported)}, rounds=5, selfTimed=True)
    # The warm-up's 9.0 is not a round.
    assert timings["child"].times == (1.0, 2.0, 3.0, 4.0, 5.0)


@pytest.mark.parametrize("arguments, message", [
    (dict(rounds=4), "rounds must be at least 5, not 4"),
    (dict(warmup=0), "warmup must be at least 1, not 0"),
])
def test_too_few_rounds_or_no_warm_up_are_refused(arguments, message):
    with pytest.raises(ValueError, match=message):
        sideBySide({"a": lambda: None}, **arguments)
