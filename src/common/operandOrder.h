// Additions and multiplications whose operands reach the processor in the
// order written. When both operands are NaN, x86 and ARM return the first
// one's sign and payload, and a compiler is free to swap the operands of a
// commutative operation (GCC does, to fold a load into the instruction). Where
// the NaN a result carries must be the one the written order gives, these
// keep the order.
#pragma once

#include "common/cpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lithoscope {

// a + b and a × b, a first.
inline double addInOrder(double a, double b) {
#if defined(__SSE2__)
    __asm__("addsd %1, %0" : "+x"(a) : "x"(b));
    return a;
#elif defined(__aarch64__)
    double sum;
    __asm__("fadd %d0, %d1, %d2" : "=w"(sum) : "w"(a), "w"(b));
    return sum;
#else
    return a + b;
#endif
}

inline float multiplyInOrder(float a, float b) {
#if defined(__SSE2__)
    __asm__("mulss %1, %0" : "+x"(a) : "x"(b));
    return a;
#elif defined(__aarch64__)
    float product;
    __asm__("fmul %s0, %s1, %s2" : "=w"(product) : "w"(a), "w"(b));
    return product;
#else
    return a * b;
#endif
}

#if defined(__SSE2__)
inline __m128 multiplyInOrder(__m128 a, __m128 b) {
    __asm__("mulps %1, %0" : "+x"(a) : "x"(b));
    return a;
}
#endif

#if defined(__x86_64__)
// The VEX forms, for code compiled for AVX2: mixing them with the SSE forms
// above costs a state transition on some processors.
LITHOSCOPE_TARGET_AVX2 __attribute__((always_inline)) inline double addInOrderVex(double a, double b) {
    double sum;
    __asm__("vaddsd %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
    return sum;
}

LITHOSCOPE_TARGET_AVX2 __attribute__((always_inline)) inline float multiplyInOrderVex(float a, float b) {
    float product;
    __asm__("vmulss %2, %1, %0" : "=x"(product) : "x"(a), "x"(b));
    return product;
}

LITHOSCOPE_TARGET_AVX2 __attribute__((always_inline)) inline __m256d addInOrder(__m256d a, __m256d b) {
    __m256d sum;
    __asm__("vaddpd %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
    return sum;
}

LITHOSCOPE_TARGET_AVX2 __attribute__((always_inline)) inline __m256 multiplyInOrder(__m256 a, __m256 b) {
    __m256 product;
    __asm__("vmulps %2, %1, %0" : "=x"(product) : "x"(a), "x"(b));
    return product;
}
#endif

}  // namespace lithoscope
