#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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

} // namespace Sonvari
