#pragma once
// Four-lane float vectors through the compiler's vector extensions (g++ and
// clang): every lane computes exactly what the scalar code computes, in the
// same order, so results do not depend on whether a loop runs in lanes.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Sonvari::simd {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));

inline Float4 load(const float* p)
{
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Float4 v)
{
    std::memcpy(p, &v, sizeof v);
}

inline Float4 splat(float x)
{
    return Float4{x, x, x, x};
}

// x where it is finite, else 0.
inline float finiteOrZero(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

inline Float4 finiteOrZero(Float4 x)
{
    const Int4 bits = std::bit_cast<Int4>(x);
    const Int4 finite = (bits & 0x7F800000) != 0x7F800000; // all ones where finite
    return std::bit_cast<Float4>(bits & finite);
}

// a where the mask lane is all ones, else b.
inline Float4 select(Int4 mask, Float4 a, Float4 b)
{
    return std::bit_cast<Float4>((std::bit_cast<Int4>(a) & mask) | (std::bit_cast<Int4>(b) & ~mask));
}

// std::min(hi, std::max(lo, v)) in every lane, a NaN lane becoming lo as there.
inline Float4 clamp(Float4 v, float lo, float hi)
{
    const Float4 l = splat(lo);
    const Float4 h = splat(hi);
    const Float4 m = select(l < v, v, l);
    return select(m < h, m, h);
}

// The activations of the models, from +, -, *, / and bit operations only, so
// that every x86-64 machine computes the same bits (the C library picks its
// exp and tanh by processor at run time). Largest errors against std::exp,
// std::tanh and 1 / (1 + std::exp(-v)), measured over the whole float range
// the models feed them (clamped to +-20 and +-10) by the tests: a few units in
// the last place.

// e^x for x already within [-87.3, 88.3]: Cody-Waite reduction by ln 2 and a
// degree-6 polynomial on [-ln2/2, ln2/2].
inline Float4 expInRange(Float4 x)
{
    // Round to nearest by adding and removing 1.5 x 2^23 (|x log2 e| < 2^22).
    const Float4 magic = splat(12582912.0f);
    const Float4 n = (x * 1.44269504088896341f + magic) - magic;
    Float4 r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    const Float4 z = r * r;
    Float4 y = splat(1.9875691500e-4f);
    y = y * r + 1.3981999507e-3f;
    y = y * r + 8.3334519073e-3f;
    y = y * r + 4.1665795894e-2f;
    y = y * r + 1.6666665459e-1f;
    y = y * r + 5.0000001201e-1f;
    y = y * z + r + 1.0f;
    const Int4 e = (__builtin_convertvector(n, Int4) + 127) << 23;
    return y * std::bit_cast<Float4>(e);
}

// e^x, x clamped to [-87.3, 88.3] (the normal range of the result).
inline Float4 exp(Float4 x)
{
    return expInRange(clamp(x, -87.3365f, 88.3762f));
}

// 1 / (1 + e^-v), for v in [-20, 20] as the models clamp it (at most +-87).
inline Float4 sigmoid(Float4 v)
{
    return 1.0f / (1.0f + expInRange(-v));
}

// tanh v, for v in [-10, 10] as the models clamp it (at most +-43): an odd polynomial below
// 0.625 in magnitude (where 1 - 2 / (e^2v + 1) would lose relative precision),
// that form above.
inline Float4 tanh(Float4 v)
{
    const Int4 bits = std::bit_cast<Int4>(v);
    const Float4 a = std::bit_cast<Float4>(bits & 0x7FFFFFFF);
    const Int4 sign = bits & static_cast<int32_t>(0x80000000u);
    const Float4 far = 1.0f - 2.0f / (expInRange(a + a) + 1.0f);
    const Float4 signedFar = std::bit_cast<Float4>(std::bit_cast<Int4>(far) | sign);
    const Float4 z = v * v;
    Float4 p = splat(-5.70498872745e-3f);
    p = p * z + 2.06390887954e-2f;
    p = p * z - 5.37397155531e-2f;
    p = p * z + 1.33314422036e-1f;
    p = p * z - 3.33332819422e-1f;
    const Float4 near = p * z * v + v;
    return select(a < splat(0.625f), near, signedFar);
}

} // namespace Sonvari::simd
