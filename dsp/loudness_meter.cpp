/*
 * Measures K-weighted loudness of multichannel audio in fixed blocks. process filters the channels
 * in groups of four with the coefficients from kWeightingCoefficients and writes the filtered
 * frames interleaved into blockBuffer. Each full block is reduced to a mean square that feeds two
 * BlockRings: one for momentary loudness, and one holding only blocks above -70 LUFS for
 * short-term loudness. The filter states carry over between calls, so successive calls must feed
 * one continuous stream; reset clears them but keeps the coefficients.
 */
#include "dsp/loudness_meter.h"

#include <algorithm>
#include <cmath>

#include "dsp/simd.h"

namespace Sonvari {

// Clamping to [1, maxCapacity] keeps the modulo in push from dividing by zero and keeps every
// index inside values.
BlockRing::BlockRing(int32_t capacity) : limit(std::clamp(capacity, int32_t{1}, maxCapacity)) {}

void BlockRing::push(float meanSquare)
{
    // While the ring fills, values go after the oldest at head. Once it is full, the oldest is
    // overwritten and head advances: with limit 3 the fourth push replaces slot 0 and head becomes
    // 1.
    if (count < limit) {
        values[static_cast<size_t>((head + count) % limit)] = meanSquare;
        ++count;
        return;
    }
    values[static_cast<size_t>(head)] = meanSquare;
    head = (head + 1) % limit;
}

void BlockRing::clear()
{
    head = 0;
    count = 0;
}

float meanBlockLoudness(const BlockRing& ring)
{
    if (ring.size() == 0)
        return -100.0f;
    double sum = 0.0;
    for (int32_t i = 0; i < ring.size(); ++i)
        sum += ring.at(i);
    const float mean = static_cast<float>(sum / ring.size());
    // 10·log10(1e-10) is -100, so the floor matches the value an empty ring reads.
    if (mean < 1e-10)
        return -100.0f;
    return 10.0f * std::log10(mean) - 0.691f;
}

std::array<float, 10> kWeightingCoefficients(int32_t sampleRate)
{
    // Rates other than 48 kHz compute the two stages. k[0..2] and k[5..7] are the feedforward
    // terms and k[3..4] and k[8..9] the feedback terms, each divided by its stage's a0.
    if (sampleRate == 48000) {
        return {1.5351249f, -2.6916962f, 1.1983929f, -1.6906593f, 0.73248076f,
                1.0f,       -2.0f,       1.0f,       -1.9900475f, 0.99007225f};
    }
    const float fs = static_cast<float>(sampleRate);
    std::array<float, 10> k{};

    // Stage 1: +4 dB high shelf around 1681 Hz.
    const float a = std::pow(10.0f, 0.1f);
    // a = 10^(4/40) is the shelf amplitude for +4 dB, and w0 is the corner frequency in radians
    // per sample.
    float w0 = 10562.035f / fs;
    float cw = std::cos(w0);
    // This is 2·sqrt(a)·alpha, with alpha = sin(w0)/(2Q) and Q 0.7071.
    const float sqrtAlpha2 = std::sqrt(a) * std::sin(w0) / 0.7071f;
    const float s0 = a * ((a + 1.0f) + (a - 1.0f) * cw + sqrtAlpha2);
    const float s1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * cw);
    const float s2 = a * ((a + 1.0f) + (a - 1.0f) * cw - sqrtAlpha2);
    const float sa0 = (a + 1.0f) - (a - 1.0f) * cw + sqrtAlpha2;
    const float sa1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * cw);
    const float sa2 = (a + 1.0f) - (a - 1.0f) * cw - sqrtAlpha2;
    k[0] = s0 / sa0;
    k[1] = s1 / sa0;
    k[2] = s2 / sa0;
    k[3] = sa1 / sa0;
    k[4] = sa2 / sa0;

    // Stage 2: high-pass around 38 Hz, Q 0.5.
    w0 = 238.76105f / fs;
    cw = std::cos(w0);
    // With Q 0.5, alpha = sin(w0)/(2·0.5) reduces to sin(w0).
    const float alpha = std::sin(w0);
    const float h0 = (1.0f + cw) / 2.0f;
    const float h1 = -(1.0f + cw);
    const float ha0 = 1.0f + alpha;
    const float ha1 = -2.0f * cw;
    const float ha2 = 1.0f - alpha;
    k[5] = h0 / ha0;
    k[6] = h1 / ha0;
    k[7] = h0 / ha0;
    k[8] = ha1 / ha0;
    k[9] = ha2 / ha0;
    return k;
}

LoudnessMeter::LoudnessMeter(int32_t rate, int32_t channelCount)
    : sampleRate(rate), channels(std::max(channelCount, int32_t{0}))
{
    blockBuffer.assign(static_cast<size_t>(channels) * blockLength, 0.0f);
    filterState.assign(static_cast<size_t>(channels), std::array<float, 8>{});
    coefficients = kWeightingCoefficients(rate);
}

void LoudnessMeter::process(const float* const* buffers, int32_t frameCount, int32_t channelCount)
{
    if (buffers == nullptr || frameCount <= 0 || channelCount <= 0)
        return;
    // The buffer and the filter states are sized for the constructor's channels.
    channelCount = std::min(channelCount, channels);
    using meterdetail::filterLanes;
    const auto none = [](int32_t, const simd::Float4&) {};
    int32_t done = 0;
    while (done < frameCount) {
        // A chunk never crosses a block boundary, so each closed block holds exactly blockLength
        // frames.
        const int32_t chunk = std::min(frameCount - done, blockLength - blockFrames);
        float* out = blockBuffer.data() + static_cast<size_t>(blockFrames) * channelCount;
        for (int32_t c = 0; c < channelCount; c += 4) {
            const float* const* in = buffers + c;
            std::array<float, 8>* st = filterState.data() + c;
            // The template width handles a last group of one to three channels.
            switch (std::min(channelCount - c, int32_t{4})) {
            case 1:
                filterLanes<1>(coefficients, in, done, out + c, channelCount, chunk, st, none);
                break;
            case 2:
                filterLanes<2>(coefficients, in, done, out + c, channelCount, chunk, st, none);
                break;
            case 3:
                filterLanes<3>(coefficients, in, done, out + c, channelCount, chunk, st, none);
                break;
            default:
                filterLanes<4>(coefficients, in, done, out + c, channelCount, chunk, st, none);
                break;
            }
        }
        done += chunk;
        blockFrames += chunk;
        if (blockFrames >= blockLength) {
            closeBlock(channelCount);
            blockFrames = 0;
        }
    }
}

float LoudnessMeter::closeBlock(int32_t channelCount)
{
    float ms = 0.0f;
    // If the buffer cannot hold this many values, ms stays 0. The block then reads -100 and stays
    // out of the gated ring.
    const size_t needed = static_cast<size_t>(std::max(channelCount, int32_t{0})) * blockLength;
    if (needed <= blockBuffer.size()) {
        // Independent partial sums: one long chain of dependent additions
        // would cost more than the filtering itself.
        double acc[4] = {};
        size_t i = 0;
        for (; i + 4 <= needed; i += 4) {
            for (size_t j = 0; j < 4; ++j) {
                const double v = blockBuffer[i + j];
                acc[j] += v * v;
            }
        }
        double sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        for (; i < needed; ++i) {
            const double v = blockBuffer[i];
            sum += v * v;
        }
        // All channels' squares are summed but divided by frames only, so per-channel mean squares
        // add: two channels at 0.01 each give 0.02.
        ms = static_cast<float>(sum / blockLength);
    }

    momentaryRing.push(ms);
    momentaryLufs = meanBlockLoudness(momentaryRing);
    maxMomentaryLufs = std::max(maxMomentaryLufs, momentaryLufs);

    // Only blocks above -70 LUFS enter the gated ring, so during silence shortTermLufs keeps its
    // last value.
    const float blockLufs = ms < 1e-10 ? -100.0f : 10.0f * std::log10(ms) - 0.691f;
    if (blockLufs > -70.0f) {
        gatedRing.push(ms);
        shortTermLufs = meanBlockLoudness(gatedRing);
    }
    return blockLufs;
}

void LoudnessMeter::reset()
{
    shortTermLufs = -100.0f;
    momentaryLufs = -100.0f;
    maxMomentaryLufs = -100.0f;
    std::fill(blockBuffer.begin(), blockBuffer.end(), 0.0f);
    blockFrames = 0;
    gatedRing.clear();
    momentaryRing.clear();
    for (auto& st : filterState)
        st.fill(0.0f);
}

} // namespace Sonvari
