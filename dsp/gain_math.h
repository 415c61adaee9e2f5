#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "dsp/simd.h"

namespace Sonvari {

// 10^(db / 20) for the levels the processing core uses (within a few units in
// the last place of the exact value; 0 dB gives exactly 1). Written without
// calls or branches so that four gains come out of one vector evaluation; the
// scalar and the vector form give identical results.
namespace gainmath {

template <typename F, typename I>
inline F dbToGainT(F db)
{
    F x = db * 0.115129254649702f; // ln(10) / 20
    x = x > -87.0f ? x : F{} - 87.0f;
    x = x < 88.0f ? x : F{} + 88.0f;
    // Nearest integer of x / ln 2.
    const F fn = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    F r = x - fn * 0.693359375f;
    r = r - fn * -2.12194440e-4f;
    F p = r * 1.9875691500e-4f + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    I n;
    if constexpr (std::is_same_v<F, float>)
        n = static_cast<int32_t>(fn);
    else
        n = __builtin_convertvector(fn, I);
    const I e = (n + 127) << 23;
    return p * std::bit_cast<F>(e);
}

} // namespace gainmath

inline float dbToGain(float db)
{
    return gainmath::dbToGainT<float, int32_t>(db);
}

inline simd::Float4 dbToGain(simd::Float4 db)
{
    return gainmath::dbToGainT<simd::Float4, simd::Int4>(db);
}

} // namespace Sonvari
