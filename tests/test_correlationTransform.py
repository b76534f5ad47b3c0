"""Exact shell sums by number-theoretic transforms: the same bits as the direct
exact paths, on every team and kernel, at the primes' range and past it, and
the cheaper path chosen on either side of the crossover."""

import numpy as np
import pytest

from support.correlation import AUTOMATIC, EXACT_TRANSFORM, INTEGER_PRODUCTS, NONZERO_PAIRS
from test_correlation import CORES, INDICATOR_KINDS, MULTIPLE_KINDS, valueField

P1, P2 = 2013265921, 1811939329


def directPath(kind):
    return NONZERO_PAIRS if kind in INDICATOR_KINDS else INTEGER_PRODUCTS


# One block; blocks on every axis (no power of two holds an axis' centres
# within the memory bound); spaced centres; a plane.
TRANSFORM_CASES = [
    ((64, 64, 64), 300, 1),
    ((70, 66, 80), 200, 1),
    ((40, 48, 64), 100, 2),
    ((33, 64, 64), 30, 3),
    ((1, 64, 128), 200, 1),
]


@pytest.mark.parametrize("shape, rowCount, step", TRANSFORM_CASES)
@pytest.mark.parametrize("kind", INDICATOR_KINDS + MULTIPLE_KINDS)
def test_the_transform_gives_the_direct_exact_bits(correlationPaths, kind, shape, rowCount, step):
    table = correlationPaths[0]
    field = valueField(kind, shape, seed=3)
    taken, expected = table(field, rowCount, step, CORES, directPath(kind))
    assert taken == directPath(kind)
    for threads, level in [(1, None), (CORES, None), (3, "portable")]:
        taken, result = table(field, rowCount, step, threads, EXACT_TRANSFORM, level=level)
        assert taken == EXACT_TRANSFORM, (threads, level)
        assert np.array_equal(result, expected, equal_nan=True), (threads, level)


@pytest.mark.parametrize("largest", [1, 255, 4095, 4096])
def test_a_block_takes_the_fewest_primes_whose_range_holds_its_bound(correlationPaths, largest):
    # |C(o)| ≤ centres · largest² must be at most (p1 − 1)/2 for one prime and
    # (p1·p2 − 1)/2 for two; past that the block is refused.
    moduliFor = correlationPaths[2]
    one, two = (P1 - 1) // 2 // largest**2, (P1 * P2 - 1) // 2 // largest**2
    assert moduliFor(one, largest) == 1
    assert moduliFor(one + 1, largest) == 2
    assert moduliFor(one + 1, largest, moduli=1) == 0
    assert moduliFor(two, largest) == 2
    assert moduliFor(two + 1, largest) == 0


def alternatingRow(length):
    # m = ±4096 from x = 2 on (the centres and their partners at ±1, ±2), and
    # two ones before them, so that the largest |m| is 4096: over 60 centres the
    # sums at lags 0 and +1 are +60·2^24 and −60·2^24, exactly ±(p1 − 1)/2.
    row = np.ones(length, np.float32)
    row[2:] = 4096.0 * np.where(np.arange(2, length) % 2 == 0, 1, -1)
    return row.reshape(1, 1, length)


@pytest.mark.parametrize("length, moduli", [(64, 1), (64, 2), (65, 1), (65, 2)])
def test_sums_at_the_range_of_one_prime_and_one_past_it_keep_their_bits(correlationPaths, length, moduli):
    # With 61 centres one block needs two primes, or two blocks of one prime each.
    table = correlationPaths[0]
    field = alternatingRow(length)
    assert (P1 - 1) // 2 == 60 * 2**24
    taken, expected = table(field, 1, 1, 1, INTEGER_PRODUCTS)
    assert taken == INTEGER_PRODUCTS
    taken, result = table(field, 1, 1, 1, EXACT_TRANSFORM, moduli=moduli)
    assert taken == EXACT_TRANSFORM
    assert np.array_equal(result, expected)
    assert expected[0, 1] == 2.0**24


@pytest.mark.parametrize("kind, shape, rowCount, chosen", [
    ("eightBit", (64, 64, 64), 10, INTEGER_PRODUCTS),
    ("eightBit", (64, 64, 64), 300, EXACT_TRANSFORM),
    ("zeroOne", (128, 128, 128), 30, NONZERO_PAIRS),
    ("zeroOne", (128, 128, 128), 300, EXACT_TRANSFORM),
])
def test_the_cheaper_exact_path_is_chosen_and_both_give_the_same_bits(correlationPaths, kind, shape, rowCount, chosen):
    # The costs are estimated for the kernels the call would run: AVX2 for all
    # of them here, so that the choice is the same on every machine that has it.
    table = correlationPaths[0]
    field = valueField(kind, shape, seed=7)
    kernels = dict(level="avx2")
    taken, result = table(field, rowCount, 1, CORES, AUTOMATIC, **kernels)
    if taken == -2:
        pytest.skip("this CPU does not run the AVX2 kernels")
    assert taken == chosen
    other = directPath(kind) if chosen == EXACT_TRANSFORM else EXACT_TRANSFORM
    taken, expected = table(field, rowCount, 1, CORES, other, **kernels)
    assert taken == other
    assert np.array_equal(result, expected)


@pytest.mark.parametrize("kind", ["random", "over4096", "withNan"])
def test_fields_without_exact_sums_are_refused_the_transform(correlationPaths, kind):
    table = correlationPaths[0]
    assert table(valueField(kind, (64, 64, 64)), 300, 1, CORES, EXACT_TRANSFORM)[0] == -1


def test_a_field_whose_transform_exceeds_the_memory_bound_is_refused_it(correlationPaths):
    # 30³ at radius 11: the smallest transform holding one centre's box is 32³,
    # more than twice the field's float32 bytes in two arrays.
    table = correlationPaths[0]
    assert table(valueField("zeroOne", (30, 30, 30)), 100, 1, CORES, EXACT_TRANSFORM)[0] == -1
