#pragma once
// Four-lane float vectors through the compiler's vector extensions (g++ and
// clang): every lane computes exactly what the scalar code computes, in the
// same order, so results do not depend on whether a loop runs in lanes.
#include <bit>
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
inline Float4 finiteOrZero(Float4 x)
{
    const Int4 bits = std::bit_cast<Int4>(x);
    const Int4 finite = (bits & 0x7F800000) != 0x7F800000; // all ones where finite
    return std::bit_cast<Float4>(bits & finite);
}

} // namespace Sonvari::simd
