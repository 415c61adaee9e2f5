#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/simd.h"

namespace Sonvari {

// Mean squares of the most recent blocks, oldest first. The storage is fixed,
// so pushing a block on the audio thread never allocates.
class BlockRing {
public:
    static constexpr int32_t maxCapacity = 48;

    explicit BlockRing(int32_t capacity = maxCapacity);

    // Appends a value and drops the oldest one when the ring is then over its capacity.
    void push(float meanSquare);
    void clear();

    int32_t size() const { return count; }
    int32_t capacity() const { return limit; }
    // i = 0 is the oldest value.
    float at(int32_t i) const { return values[static_cast<size_t>((head + i) % limit)]; }

private:
    std::array<float, maxCapacity> values{};
    int32_t limit;
    int32_t head = 0;
    int32_t count = 0;
};

// Loudness of the mean of the ring's mean squares, LUFS; -100 for an empty or silent ring.
float meanBlockLoudness(const BlockRing& ring);

// K-weighted loudness of a planar float stream: momentary (last 6 blocks),
// its maximum, and short-term (last 48 blocks above -70 LUFS). Blocks are
// 3000 frames long at every sample rate.
class LoudnessMeter {
public:
    static constexpr int32_t blockLength = 3000;
    static constexpr int32_t momentaryBlocks = 6;
    static constexpr int32_t gatedBlocks = 48;

    LoudnessMeter(int32_t sampleRate, int32_t channels);

    // Filters and collects frameCount frames of channelCount planar buffers; the
    // buffers are only read. A non-finite sample is taken as 0.
    void process(const float* const* buffers, int32_t frameCount, int32_t channelCount);
    // Finishes a full block and returns its own loudness.
    float closeBlock(int32_t channelCount);
    void reset();

    int32_t channelCount() const { return channels; }

    // Frames the meter takes before it closes its next block.
    int32_t framesToBlockEnd() const { return blockLength - blockFrames; }
    // Like process for fewer frames than framesToBlockEnd() (so no level
    // changes) and at most four channels, calling onFrame(i, inputs) after
    // filtering frame i with the frame's input samples (non-finite as 0) in
    // the lanes. Lets a caller run its own per-frame work in the same loop.
    // False, with nothing done, when the frames or channels do not fit.
    template <class OnFrame>
    bool processOpenBlock(const float* const* buffers, int32_t frameCount, OnFrame&& onFrame);

    int32_t sampleRate;
    float shortTermLufs = -100.0f;
    float momentaryLufs = -100.0f;
    float maxMomentaryLufs = -100.0f;
    std::vector<float> blockBuffer;
    int32_t blockFrames = 0;
    BlockRing gatedRing{gatedBlocks};
    BlockRing momentaryRing{momentaryBlocks};
    // Per channel: stage 1 x1, x2, y1, y2, then stage 2 x1, x2, y1, y2.
    std::vector<std::array<float, 8>> filterState;
    // Stage 1 b0, b1, b2, a1, a2, then stage 2 b0, b1, b2, a1, a2.
    std::array<float, 10> coefficients{};

private:
    int32_t channels;
};

// The K-weighting filter coefficients for a sample rate (fixed set at 48 kHz).
std::array<float, 10> kWeightingCoefficients(int32_t sampleRate);

namespace meterdetail {

// Both stages, direct form I, in the order the sums are written, for up to
// four channels at once: one channel per lane, so the channels' filter chains
// run side by side and each lane computes exactly the scalar sums.
template <int Lanes, class OnFrame>
inline void filterLanes(const std::array<float, 10>& k, const float* const* in, int32_t offset, float* out,
                        int32_t stride, int32_t n, std::array<float, 8>* st, OnFrame&& onFrame)
{
    using simd::Float4;
    const float b0 = k[0], b1 = k[1], b2 = k[2], a1 = k[3], a2 = k[4];
    const float c0 = k[5], c1 = k[6], c2 = k[7], d1 = k[8], d2 = k[9];
    Float4 x1{}, x2{}, y1{}, y2{}, u1{}, u2{}, v1{}, v2{};
    for (int l = 0; l < Lanes; ++l) {
        x1[l] = st[l][0];
        x2[l] = st[l][1];
        y1[l] = st[l][2];
        y2[l] = st[l][3];
        u1[l] = st[l][4];
        u2[l] = st[l][5];
        v1[l] = st[l][6];
        v2[l] = st[l][7];
    }
    const float* src[Lanes];
    for (int l = 0; l < Lanes; ++l)
        src[l] = in[l] + offset;
    for (int32_t i = 0; i < n; ++i) {
        Float4 x{};
        for (int l = 0; l < Lanes; ++l)
            x[l] = src[l][i];
        x = simd::finiteOrZero(x);
        const Float4 y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        const Float4 v = c0 * y + c1 * u1 + c2 * u2 - d1 * v1 - d2 * v2;
        u2 = u1;
        u1 = y;
        v2 = v1;
        v1 = v;
        float* o = out + static_cast<size_t>(i) * stride;
        for (int l = 0; l < Lanes; ++l)
            o[l] = v[l];
        onFrame(i, x);
    }
    for (int l = 0; l < Lanes; ++l)
        st[l] = {x1[l], x2[l], y1[l], y2[l], u1[l], u2[l], v1[l], v2[l]};
}

} // namespace meterdetail

template <class OnFrame>
bool LoudnessMeter::processOpenBlock(const float* const* buffers, int32_t frameCount, OnFrame&& onFrame)
{
    if (frameCount <= 0 || frameCount >= framesToBlockEnd())
        return false;
    float* out = blockBuffer.data() + static_cast<size_t>(blockFrames) * channels;
    switch (channels) {
    case 1:
        meterdetail::filterLanes<1>(coefficients, buffers, 0, out, 1, frameCount, filterState.data(), onFrame);
        break;
    case 2:
        meterdetail::filterLanes<2>(coefficients, buffers, 0, out, 2, frameCount, filterState.data(), onFrame);
        break;
    case 3:
        meterdetail::filterLanes<3>(coefficients, buffers, 0, out, 3, frameCount, filterState.data(), onFrame);
        break;
    case 4:
        meterdetail::filterLanes<4>(coefficients, buffers, 0, out, 4, frameCount, filterState.data(), onFrame);
        break;
    default:
        return false;
    }
    blockFrames += frameCount;
    return true;
}

} // namespace Sonvari
