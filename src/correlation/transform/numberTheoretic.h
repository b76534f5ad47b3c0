// Number-theoretic transforms of power-of-two length over primes below 2^31,
// sixteen lines at a time: exact integer arithmetic, so any kernel, order or
// team gives the same residues.
#pragma once

#include "common/cpuFeatures.h"

#include <cstdint>
#include <vector>

namespace lithoscope {

// Lines are stored position-major: element (position i, line l) at
// lines[i * nttLanes + l], 64-byte aligned, one cache line per position.
constexpr std::int64_t nttLanes = 16;

// A prime p = c·2^k + 1 < 2^31 with a generator of its multiplicative group.
// Residues are kept in [0, p); twiddles in Montgomery form (times 2^32 mod p).
struct NttModulus {
    std::uint32_t p = 0;
    std::uint32_t pInverse = 0;  // p^-1 mod 2^32
    std::uint32_t generator = 0;
    int twoAdicity = 0;          // largest k with 2^k dividing p − 1
};

// The primes the transforms use, in order; products of residues recover
// values of magnitude up to (p1 − 1)/2 from one prime and (p1·p2 − 1)/2 from two.
const NttModulus& nttModulus(int index);
constexpr int nttModulusCount = 2;

// a·b·2^-32 mod p, for a, b in [0, p).
inline std::uint32_t montgomeryMultiply(std::uint32_t a, std::uint32_t b, const NttModulus& m) {
    const std::uint64_t t = static_cast<std::uint64_t>(a) * b;
    const std::uint32_t q = static_cast<std::uint32_t>(t) * m.pInverse;
    const std::uint64_t qp = static_cast<std::uint64_t>(q) * m.p;
    // The low halves of t and q·p agree, so (t − q·p)/2^32 is the difference of
    // the high halves, within (−p, p).
    const auto high = static_cast<std::uint32_t>(t >> 32), qpHigh = static_cast<std::uint32_t>(qp >> 32);
    return high >= qpHigh ? high - qpHigh : high - qpHigh + m.p;
}

// base^exponent mod p.
std::uint32_t nttPower(std::uint64_t base, std::uint64_t exponent, std::uint32_t p);

// x·2^32 mod p: the Montgomery form of x.
std::uint32_t toMontgomery(std::uint64_t x, const NttModulus& m);

// The constant c with montgomeryMultiply(y, c) = y / volume mod p: what turns
// the unscaled inverse of a product of two forward transforms (each pointwise
// product taken by montgomeryMultiply) of `volume` points back into residues.
std::uint32_t nttUnscale(std::uint64_t volume, const NttModulus& m);

// Twiddles of one length L = 2^k (1 ≤ L ≤ 2^twoAdicity): forward holds
// ω_{2h}^j for every half length h = 1, 2, …, L/2 at [h − 1 + j], inverse the
// same powers of ω^-1, all in Montgomery form; ω_{2h} is a primitive 2h-th root.
struct NttTwiddles {
    std::int64_t length = 1;
    std::vector<std::uint32_t> forward, inverse;
};
NttTwiddles nttTwiddles(std::int64_t length, const NttModulus& m);

// In place over nttLanes lines of `length` positions: the forward transform
// takes natural order to bit-reversed order; the inverse takes bit-reversed
// order back to natural order and multiplies by the length (no scaling).
// `level` chooses the kernel (portable or AVX2); the residues are the same.
void nttForward(std::uint32_t* lines, const NttTwiddles& twiddles, const NttModulus& m, IsaLevel level);
void nttInverse(std::uint32_t* lines, const NttTwiddles& twiddles, const NttModulus& m, IsaLevel level);

// Between nttLanes rows and lines: lines[x · nttLanes + l] = rows[l][x] for
// x < length (rowsToLines), and back (linesToRows).
void rowsToLines(const std::uint32_t* const* rows, std::int64_t length, std::uint32_t* lines, IsaLevel level);
void linesToRows(const std::uint32_t* lines, std::int64_t length, std::uint32_t* const* rows, IsaLevel level);

// sum[i] = sum[i] + a[i]·w·2^-32 mod p for `count` residues (a multiple of nttLanes).
void nttMultiplyAdd(std::uint32_t* sum, const std::uint32_t* a, std::uint32_t w, std::int64_t count,
                    const NttModulus& m, IsaLevel level);

// a[i] = a[i]·b[i]·2^-32 mod p for `count` residues (a multiple of nttLanes).
void nttMultiply(std::uint32_t* a, const std::uint32_t* b, std::int64_t count, const NttModulus& m,
                 IsaLevel level);

}  // namespace lithoscope
