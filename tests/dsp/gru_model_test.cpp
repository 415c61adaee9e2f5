/*
 * Tests for the GRU and dense-layer model code. They cover the dense layers and GELU, the
 * four-lane activations, one GRU step, the feature history, block features and block shape, and
 * onset statistics. They also cover the classifier and transient steps with built-in weights, and
 * the loading of model files. Inputs come from a local sine helper, a seeded `svtest::Rng`, and
 * `ModelWriter` files saved to a temporary directory. Loading tests check which files a model
 * accepts, and that a refused file leaves the weights and the `loaded` mark unchanged. A model
 * with a loaded network only runs it from its third call onward.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "dsp/gru_model.h"
#include "dsp/simd.h"
#include "model_writer.h"
#include "sv_test.h"
#include "test_signals.h"

namespace {

using namespace Sonvari;
using svtest::GruModelSpec;
using svtest::ModelWriter;

// One-kilohertz sine sampled at 48 kHz, so one period spans 48 samples and a 480-sample block
// holds ten periods. `start` continues the phase, so consecutive blocks join without a jump.
std::vector<float> sine(int n, float amplitude, int start = 0) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] =
            amplitude * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * (start + i) / 48000.0));
    return v;
}

TEST(GruCore, DenseLayersAndGelu) {
    Matrix w{{1, 2, 3, 4, 5, 6}, 2, 3};
    // Values are row-major, giving rows {1,2,3} and {4,5,6}. Against {1,0,-1} the dot products are
    // 1-3 = -2 and 4-6 = -2, plus biases 0.5 and -1, which gives -1.5 and -3. Against all ones the
    // row sums are 6 and 15.
    EXPECT_EQ(denseAffine(w, {1, 0, -1}, {0.5f, -1}), (std::vector<float>{-1.5f, -3.0f}));
    EXPECT_EQ(denseLinear(w, {1, 1, 1}), (std::vector<float>{6, 15}));

    struct Case {
        float in, out, tol;
    };
    // Expected outputs follow x * sigmoid(1.702 x) with the exponent held to ±20. At -30 the
    // product 1.702 * 30 ≈ 51 is cut to 20, hence -30 / (1 + e^20).
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},
        {1.0f, 0.8458f, 1e-4f},            // 1 * sigmoid(1.702)
        {30.0f, 30.0f, 1e-5f},             // exponent clamped at 20
        {-30.0f, -30.0f / (1.0f + std::exp(20.0f)), 1e-12f},
        {-1.0f, -1.0f / (1.0f + std::exp(1.702f)), 1e-6f},
    };
    for (const Case& c : cases) {
        std::vector<float> v{c.in};
        geluInPlace(v);
        EXPECT_NEAR(v[0], c.out, c.tol) << c.in;
    }
}

// Each output of a dense layer is its bias plus the products of its row added
// in column order, whatever the layer's size: rows not a multiple of the four
// lanes, more than four panels.
TEST(GruCore, DenseSumsRunInColumnOrder) {
    svtest::Rng rng(3);
    for (const auto& [rows, cols] : {std::pair{1, 1}, std::pair{3, 16}, std::pair{7, 13}, std::pair{21, 32}}) {
        Matrix w{{}, rows, cols};
        std::vector<float> x(static_cast<std::size_t>(cols)), b(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows * cols; ++i) w.values.push_back(static_cast<float>(rng.uniform()));
        for (float& v : x) v = static_cast<float>(3.0 * rng.uniform());
        for (float& v : b) v = static_cast<float>(rng.uniform());
        // Results are compared with EXPECT_EQ rather than a tolerance. Any other order of
        // additions, or starting the sum from the bias instead of adding it last, could change the
        // last bit and fail.
        const std::vector<float> y = denseAffine(w, x, b);
        for (int i = 0; i < rows; ++i) {
            float sum = 0.0f;
            for (int j = 0; j < cols; ++j)
                sum += w.values[static_cast<std::size_t>(i * cols + j)] * x[static_cast<std::size_t>(j)];
            EXPECT_EQ(y[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)] + sum) << rows << "x" << cols;
        }
    }
}

// The activations' largest relative error against the standard functions,
// over every 1021st float of the range the models feed them (both signs, all
// magnitudes down to the smallest). A sweep over every 7th float measured
// 1.2e-7 (exp), 2.7e-7 (sigmoid) and 2.2e-7 (tanh).
TEST(GruCore, ActivationsStayCloseToTheStandardFunctions) {
    struct Case {
        const char* name;
        float lo, hi;
        std::function<simd::Float4(simd::Float4)> approx;
        std::function<float(float)> standard;
        double bound;
    };
    const Case cases[] = {
        {"exp", -87.3f, 88.3f, [](simd::Float4 v) { return simd::exp(v); }, [](float v) { return std::exp(v); }, 1.5e-7},
        {"sigmoid", -20.0f, 20.0f, [](simd::Float4 v) { return simd::sigmoid(v); },
         [](float v) { return 1.0f / (1.0f + std::exp(-v)); }, 3.5e-7},
        {"tanh", -10.0f, 10.0f, [](simd::Float4 v) { return simd::tanh(v); }, [](float v) { return std::tanh(v); }, 3e-7},
    };
    for (const Case& c : cases) {
        double worst = 0;
        float at = 0;
        for (std::uint32_t sign : {0u, 0x80000000u}) {
            // Stepping the raw bit pattern gives each power-of-two range about the same number of
            // points, so tiny magnitudes are tested as densely as large ones. Stopping below
            // 0x7F800000, the pattern of infinity, keeps infinities and NaNs out.
            for (std::uint32_t bits = 0; bits < 0x7F800000u; bits += 1021) {
                const std::uint32_t word = bits | sign;
                float v;
                std::memcpy(&v, &word, sizeof v);
                if (!(v >= c.lo && v <= c.hi)) continue;
                // Lane 0 carries v for the error measure. Lane 3 repeats v to check that lanes
                // agree. Lane 1 carries -v, checked against a splat of -v. Lane 2 only fills the
                // vector.
                const simd::Float4 lanes = c.approx(simd::Float4{v, -v, 0.5f * v, v});
                const double want = c.standard(v);
                // Relative error is used, falling back to absolute error where the reference is
                // exactly zero, as for tanh at 0.
                const double error = want == 0 ? std::fabs(lanes[0]) : std::fabs(lanes[0] - want) / std::fabs(want);
                if (error > worst) {
                    worst = error;
                    at = v;
                }
                // Every lane computes the same function.
                ASSERT_EQ(lanes[0], lanes[3]) << c.name << " at " << v;
                ASSERT_EQ(lanes[1], c.approx(simd::splat(-v))[0]) << c.name << " at " << -v;
            }
        }
        EXPECT_LE(worst, c.bound) << c.name << " at " << at;
    }
    // The ends of the clamped ranges and zero.
    EXPECT_EQ(simd::tanh(simd::splat(0.0f))[0], 0.0f);
    // The scalar sigmoid and expApprox are checked at fixed points as well as the vector forms.
    EXPECT_EQ(sigmoid(0.0f), 0.5f);
    EXPECT_NEAR(sigmoid(20.0f), 1.0f, 1e-7f);
    EXPECT_NEAR(simd::tanh(simd::splat(-10.0f))[0], -1.0f, 1e-7f);
    EXPECT_EQ(expApprox(0.0f), 1.0f);
}

TEST(GruCore, BuiltInStepFromZeroStaysZero) {
    GruMlpModel m;
    defaultTransientWeights(m);
    // z = r = 0.5 and the candidate is tanh(0) = 0, so h' = 0.5 * 0 + 0.5 * 0.
    const auto h = gruForward(m.gru, std::vector<float>(11, 0.0f), std::vector<float>(16, 0.0f));
    EXPECT_EQ(h, std::vector<float>(16, 0.0f));

    // From h = 1 with zero input: z = sigmoid(0.16), candidate tanh(0.08 * r), mixed.
    const auto h1 = gruForward(m.gru, std::vector<float>(11, 0.0f), std::vector<float>(16, 1.0f));
    // With h = 1 and zero input, every gate sums sixteen recurrent contributions. The test's 0.16
    // is sixteen times the 0.01 built-in weight seen in the loading tests.
    const double z = 1.0 / (1.0 + std::exp(-0.16));
    const double c = std::tanh(0.16 * z);  // r equals z here
    // The update mixes (1 - z) * candidate + z * h. With h = 1, the second term is z itself.
    for (float v : h1) EXPECT_NEAR(v, (1 - z) * c + z, 1e-6);
}

TEST(GruCore, FeatureHistoryKeepsTheNewestRows) {
    FeatureHistory h(5, 11);
    for (int i = 1; i <= 7; ++i) {
        BlockFeatureRow row{};
        row.fill(static_cast<float>(i));
        h.push(row);
    }
    // Seven rows were pushed into room for five, so the snapshot holds rows 3 to 7, oldest first,
    // each padded or cut to the width of 11.
    const auto snap = h.snapshot();
    ASSERT_EQ(snap.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(snap[static_cast<std::size_t>(i)].size(), 11u);
        EXPECT_EQ(snap[static_cast<std::size_t>(i)][0], static_cast<float>(i + 3));
    }
    h.clear();
    EXPECT_TRUE(h.snapshot().empty());
}

TEST(BlockFeatures, EdgeBlocks) {
    const float p = 0.3f, q = -0.1f;
    std::vector<float> zeros(64, 0.0f);
    const BlockFeatureRow silent = blockFeatures(zeros.data(), 64, p, q);
    // A silent block depends only on p and q. Entry 10 is 1 - 2 * crossing rate, as the sine block
    // shows, so with no crossings it is 1. Entry 7 falls to 0.5 when there is no energy to place.
    const BlockFeatureRow expect{0, -p, -p - q, 1, 0, 0, 0, 0.5f, 0, std::fabs(p), 1};
    EXPECT_EQ(silent, expect);

    // A zero or negative length, or a null pointer, yields an all-zero row rather than reading
    // memory.
    EXPECT_EQ(blockFeatures(zeros.data(), 0, p, q), BlockFeatureRow{});
    EXPECT_EQ(blockFeatures(zeros.data(), -5, p, q), BlockFeatureRow{});
    EXPECT_EQ(blockFeatures(nullptr, 10, p, q), BlockFeatureRow{});

    const float one[] = {-0.5f};
    // One sample of -0.5 has RMS 0.5. It has no neighbour to cross, and all its weight sits at
    // index 0, so entries 7 and 8 come out 0.
    const BlockFeatureRow single = blockFeatures(one, 1, 0, 0);
    EXPECT_EQ(single[0], 0.5f);
    EXPECT_EQ(single[6], 0.0f);
    EXPECT_EQ(single[7], 0.0f);
    EXPECT_EQ(single[8], 0.0f);
}

// The block shape is taken four samples at a time and then sample by sample:
// against a plain pass over the samples for every length around the groups,
// with crossings and an energy rise right at group borders.
TEST(BlockFeatures, AnyLengthMatchesAPlainPass) {
    svtest::Rng rng(9);
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 64, 441, 480}) {
        std::vector<float> x(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k)
            x[static_cast<std::size_t>(k)] = static_cast<float>((k % 7 == 3 ? 0.9 : 0.05) * rng.uniform());
        double sumSq = 0, sumAbs = 0, sumKAbs = 0;
        float peak = 0;
        int crossings = 0;
        for (int k = 0; k < n; ++k) {
            const float v = x[static_cast<std::size_t>(k)];
            sumSq += static_cast<double>(v) * v;
            sumAbs += std::fabs(v);
            sumKAbs += k * static_cast<double>(std::fabs(v));
            peak = std::max(peak, std::fabs(v));
            if (k > 0 && (v >= 0) != (x[static_cast<std::size_t>(k - 1)] >= 0)) ++crossings;
        }
        // Reach is the first index where the running energy reaches 85% of the total, as a
        // fraction of n. It defaults to n - 1 if rounding never gets there.
        int reach = n - 1;
        double running = 0;
        for (int k = 0; k < n; ++k) {
            running += static_cast<double>(x[static_cast<std::size_t>(k)]) * x[static_cast<std::size_t>(k)];
            if (running >= 0.85 * sumSq) {
                reach = k;
                break;
            }
        }
        const BlockShape shape = blockShape(x.data(), n);
        // The reference is summed in double and in another order, so the sums use FLOAT_EQ's
        // four-ulp tolerance. The peak involves no arithmetic and must match exactly.
        EXPECT_FLOAT_EQ(shape.rms, static_cast<float>(std::sqrt(sumSq / n))) << n;
        EXPECT_EQ(shape.peak, peak) << n;
        EXPECT_FLOAT_EQ(shape.crossingRate, static_cast<float>(crossings / static_cast<double>(n))) << n;
        EXPECT_FLOAT_EQ(shape.centroid, static_cast<float>(sumKAbs / sumAbs / n)) << n;
        EXPECT_FLOAT_EQ(shape.reach, static_cast<float>(reach / static_cast<double>(n))) << n;
    }
}

TEST(BlockFeatures, SineBlock) {
    const auto s = sine(480, 0.1f);
    const BlockFeatureRow f = blockFeatures(s.data(), 480, 0, 0);
    // Ten whole periods of amplitude 0.1 give RMS 0.1 / √2 = 0.0707107. Sample 12 sits on the
    // crest, so the peak is 0.1.
    EXPECT_NEAR(f[0], 0.0707107f, 1e-6f);
    EXPECT_NEAR(f[1], f[0], 1e-9f);
    EXPECT_EQ(f[3], 0.0f);
    EXPECT_NEAR(f[4], 0.1f, 1e-7f);
    EXPECT_NEAR(f[5], 0.0707107f, 1e-5f);
    EXPECT_NEAR(f[6], 19.0f / 480.0f, 1e-6f);  // ten periods, 19 sign changes after the first sample
    EXPECT_NEAR(f[7], 0.5f, 0.01f);
    // Energy is spread evenly over whole periods, so 85% of it is reached close to 85% of the
    // block, and the centroid sits at the middle.
    EXPECT_NEAR(f[8], 0.85f, 0.01f);
    EXPECT_NEAR(f[10], 1.0f - 2.0f * 19.0f / 480.0f, 1e-6f);
}

TEST(BlockFeatures, NonFiniteSamplesCountAsSilence) {
    std::vector<float> s = sine(480, 0.1f);
    std::vector<float> cleaned = s;
    s[10] = std::numeric_limits<float>::quiet_NaN();
    s[20] = std::numeric_limits<float>::infinity();
    cleaned[10] = 0.0f;
    cleaned[20] = 0.0f;
    const BlockFeatureRow f = blockFeatures(s.data(), 480, 0.01f, 0.0f);
    // Replacing the NaN and the infinity with zero must give the identical row. That rules out
    // non-finite samples leaking into any sum.
    EXPECT_EQ(f, blockFeatures(cleaned.data(), 480, 0.01f, 0.0f));
    for (float v : f) EXPECT_TRUE(std::isfinite(v));
}

TEST(OnsetStatistics, Rules) {
    std::array<float, kTransientRingSize> ring{};
    ring.fill(0.01f);
    const BlockFeatureRow calm{};
    EXPECT_EQ(onsetStatistics(ring, 2, calm), 0.0f);  // fewer than three blocks
    // Ring full of 0.01 with three blocks of 0.1 written last.
    for (int i = 13; i < 16; ++i) ring[static_cast<std::size_t>(i)] = 0.1f;
    // The reference level is the mean of all sixteen slots: (13 * 0.01 + 3 * 0.1) / 16 = 0.026875.
    // The newest value 0.1 is 3.72 times that, and (3.72 - 2) / 3 ≈ 0.574.
    EXPECT_NEAR(onsetStatistics(ring, 16, calm), (0.1f / 0.026875f - 2.0f) / 3.0f, 1e-5f);
    EXPECT_NEAR(onsetStatistics(ring, 16, calm), 0.574f, 1e-3f);
    // The same entries after the counter wrapped around once: the last three
    // written are slots 13, 14, 15 again.
    EXPECT_NEAR(onsetStatistics(ring, 32, calm), 0.574f, 1e-3f);

    BlockFeatureRow jump{};
    jump[9] = 0.25f;
    ring.fill(0.01f);
    // A flat ring gives no onset from the level ratio, so the result comes from entry 9 alone. A
    // value of 0.25 gives 0.75, and 0.5 gives a result held at 1.
    EXPECT_NEAR(onsetStatistics(ring, 16, jump), 0.75f, 1e-6f);
    jump[9] = 0.5f;
    EXPECT_EQ(onsetStatistics(ring, 16, jump), 1.0f);

    BlockFeatureRow peaky{};
    peaky[5] = 0.6f;
    peaky[1] = -0.06f;
    // Entry 5 of 0.6 together with entry 1 at -0.06 gives 10 * 0.06 * 0.6 = 0.36.
    EXPECT_NEAR(onsetStatistics(ring, 16, peaky), 10 * 0.06f * 0.6f, 1e-6f);
    peaky[1] = 0.05f;  // not above 0.05
    EXPECT_EQ(onsetStatistics(ring, 16, peaky), 0.0f);
}


TEST(ModelSteps, ClassifierRuleOnSilence) {
    GruMlpModel m;
    defaultClassifierWeights(m);
    std::vector<float> quiet(480, 0.0005f);
    ClassifierResult r = m.classifyContent(quiet.data(), 480);
    EXPECT_EQ(r.contentClass, 4);
    EXPECT_NEAR(r.confidence, 0.3475f, 1e-6f);
    EXPECT_NEAR(r.probabilities[0], 0.22f, 1e-6f);
    EXPECT_EQ(r.gainCeilingDb, 0.0f);
    EXPECT_FALSE(r.boostAllowed);
    // Each call keeps 0.85 of the previous estimate, as the steady-sine case shows. After 500
    // calls the starting state has vanished and the confidence sits at the rule's own limit.
    for (int i = 0; i < 500; ++i) r = m.classifyContent(quiet.data(), 480);
    EXPECT_EQ(r.contentClass, 4);
    EXPECT_GT(r.confidence, 0.89f);
    EXPECT_LE(r.confidence, 0.9f);  // silence alone never lifts it above 0.9
}

TEST(ModelSteps, ClassifierRuleOnSteadySine) {
    GruMlpModel m;
    defaultClassifierWeights(m);
    const auto s = sine(480, 0.1f);
    // In steady state the block's RMS equals the previous one.
    m.prevRms = blockFeatures(s.data(), 480, 0, 0)[0];
    const ClassifierResult r = m.classifyContent(s.data(), 480);
    const float p[] = {0.503f, 0.380f, 0.107f, 0.010f};
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(r.probabilities[static_cast<std::size_t>(k)], 0.85f * 0.25f + 0.15f * p[k], 2e-3f) << k;
    EXPECT_EQ(r.contentClass, 1);
    // The confidence is the largest blended entry, entry 0: 0.85 * 0.25 + 0.15 * 0.503 ≈ 0.288.
    // Content class 1 goes with it, and that class allows a boost with a 15 dB ceiling.
    EXPECT_NEAR(r.confidence, 0.288f, 1e-3f);
    EXPECT_EQ(r.gainCeilingDb, 15.0f);
    EXPECT_TRUE(r.boostAllowed);
}

TEST(ModelSteps, ClassifierFromColdStartOnSine) {
    // From a fresh model the first block's RMS jumps from 0, which the rule
    // reads as gaming and speech evidence; the class still settles on music.
    GruMlpModel m;
    defaultClassifierWeights(m);
    ClassifierResult r;
    for (int i = 0; i < 40; ++i) {
        const auto s = sine(480, 0.1f, i * 480);
        r = m.classifyContent(s.data(), 480);
    }
    EXPECT_EQ(r.contentClass, 1);
    // After 40 calls the weight left on earlier estimates is 0.85^40 ≈ 0.0015. The confidence
    // therefore equals the rule's steady 0.503 for entry 0.
    EXPECT_NEAR(r.confidence, 0.503f, 2e-3f);
    EXPECT_LT(r.confidence, 0.9f);
}

TEST(ModelSteps, TransientRuleThroughTheDetector) {
    GruMlpModel m;
    defaultTransientWeights(m);
    std::vector<float> low(480, 0.01f), high(480, 0.1f);
    TransientResult r;
    for (int i = 0; i < 13; ++i) r = m.detectTransient(low.data(), 480);
    EXPECT_FALSE(r.flag);
    for (int i = 0; i < 3; ++i) r = m.detectTransient(high.data(), 480);
    // Thirteen low blocks and then three high ones reproduce the ring from the onset statistics
    // test, hence the same 0.574. The strength of 0.861 is 1.5 × 0.574.
    EXPECT_NEAR(r.probability, 0.574f, 1e-3f);
    EXPECT_FALSE(r.flag);
    EXPECT_NEAR(r.strength, 0.861f, 1e-3f);

    // A step of 0.25 in RMS, up from 0.1 and back down.
    for (float level : {0.35f, 0.1f}) {
        std::vector<float> block(480, level);
        r = m.detectTransient(block.data(), 480);
        // RMS changes of 0.25 in either direction reach the jump rule's 0.75 and set the flag.
        EXPECT_GE(r.probability, 0.75f) << level;
        EXPECT_TRUE(r.flag);
        EXPECT_EQ(r.strength, 1.0f);
    }
}

TEST(ModelSteps, TransientCounterNeverOverflows) {
    GruMlpModel m;
    defaultTransientWeights(m);
    m.rmsCounter = (1 << 30) - 1;
    std::vector<float> block(48, 0.02f);
    for (int i = 0; i < 40; ++i) {
        m.detectTransient(block.data(), 48);
        // Starting just below 2^30, the counter must wrap without overflowing int. It must also
        // stay at least the ring size, so the ring is still treated as full.
        EXPECT_GE(m.rmsCounter, kTransientRingSize);
        EXPECT_LT(m.rmsCounter, 1 << 30);
    }
}

// ---- loading ----

class ModelLoading : public ::testing::Test {
protected:
    // The name parameter lets a test keep two files at once, as the refused-file loop does with
    // good.svmodel.
    std::string write(const ModelWriter& w, const char* name = "m.svmodel") {
        const auto path = dir_.path() / name;
        w.save(path);
        return path.string();
    }
    svtest::TempDir dir_;
};

// Hidden size 16 with dense layers of 8 and 2 outputs, every weight filled with the given value.
GruModelSpec transientSpec(float weight = 0.5f) { return GruModelSpec{16, {8, 2}, weight, {}, true}; }

TEST_F(ModelLoading, GoodFileReplacesEverything) {
    GruMlpModel m;
    defaultTransientWeights(m);
    std::vector<float> s(100, 0.1f);
    m.detectTransient(s.data(), 100);
    EXPECT_TRUE(m.loadTransientDetector(write(svtest::gruModelFile(transientSpec()))));
    EXPECT_TRUE(m.loaded);
    EXPECT_EQ(m.gru.W_z.values, std::vector<float>(16 * 11, 0.5f));
    EXPECT_EQ(m.fc2.values, std::vector<float>(16, 0.5f));
    // Running state is left alone.
    EXPECT_EQ(m.history.rowCount, 1);
    EXPECT_EQ(m.hidden.size(), 16u);
}

TEST_F(ModelLoading, DenseLayersWithoutGru) {
    GruMlpModel m;
    defaultGainPredictorWeights(m);
    ModelWriter w;
    w.header(1, 2).filled("fc1.weight", {32, 32}, 0.25f).filled("fc1.bias", {32}, 1.0f);
    // A file with only fc1 tensors is reported as not loaded, yet its 32x32 fc1 and bias are
    // taken, because they fit the built-in fc2 that reads 32 inputs. The built-in GRU and fc2
    // remain.
    EXPECT_FALSE(m.loadGainPredictor(write(w)));
    EXPECT_FALSE(m.loaded);
    EXPECT_EQ(m.fc1.values, std::vector<float>(32 * 32, 0.25f));
    EXPECT_EQ(m.fc1Bias, std::vector<float>(32, 1.0f));
    EXPECT_EQ(m.gru.W_z.values, std::vector<float>(32 * 11, 0.01f));  // built-in GRU stays
    EXPECT_EQ(m.fc2.values, std::vector<float>(16 * 32, 0.01f));
}

TEST_F(ModelLoading, UnusableFilesLeaveTheModelAsItWas) {
    auto dropTensor = [](const GruModelSpec& spec, const std::string& drop) {
        // Rebuild the file without one tensor.
        ModelWriter all = svtest::gruModelFile(spec);
        // The full file is parsed and rewritten with a header count one smaller, skipping the
        // named tensor.
        const ModelFile parsed = parseModelBytes(all.bytes().data(), all.size());
        ModelWriter w;
        w.header(1, static_cast<std::uint32_t>(parsed.tensors.size() - 1));
        for (const auto& [name, t] : parsed.tensors)
            if (name != drop) w.tensor(name, t.shape, t.values);
        return w;
    };
    auto replaceTensor = [](const GruModelSpec& spec, const std::string& name, std::vector<std::int32_t> shape,
                            float value) {
        ModelWriter w = svtest::gruModelFile(spec);
        // A later record of the same name replaces the earlier one; the count grows by one.
        ModelWriter out;
        out.header(1, svtest::tensorCount(spec) + 1);
        // substr(16) drops the original header, so only the records are copied under the new
        // header.
        out.raw(w.bytes().substr(16));
        out.filled(name, shape, value);
        return out;
    };
    const GruModelSpec good = transientSpec();
    struct Case {
        const char* what;
        ModelWriter file;
    };
    // Each case breaks one thing: a shape, the hidden size, a missing tensor, a non-finite value,
    // a truncated last record, or the magic.
    Case cases[] = {
        {"input width 10", replaceTensor(good, "gru.W_z", {16, 10}, 0.5f)},
        {"W_r transposed", replaceTensor(good, "gru.W_r", {11, 16}, 0.5f)},
        {"U_n not square", replaceTensor(good, "gru.U_n", {16, 15}, 0.5f)},
        {"W_z of rank 3", replaceTensor(good, "gru.W_z", {16, 11, 1}, 0.5f)},
        {"bias b_z too short", replaceTensor(good, "gru.b_z", {15}, 0.0f)},
        {"hidden size 8", svtest::gruModelFile(GruModelSpec{8, {8, 2}, 0.5f, {}, true})},
        {"b_n missing", dropTensor(good, "gru.b_n")},
        {"U_r missing", dropTensor(good, "gru.U_r")},
        {"fc1.bias missing", dropTensor(good, "fc1.bias")},
        {"fc1.bias of 7", replaceTensor(good, "fc1.bias", {7}, 0.0f)},
        {"fc2 reads 7 inputs", replaceTensor(good, "fc2.weight", {2, 7}, 0.5f)},
        {"fc1 of 6 rows before the built-in fc2",
         ModelWriter().header(1, 2).filled("fc1.weight", {6, 16}, 0.5f).filled("fc1.bias", {6}, 0.0f)},
        {"NaN weight", replaceTensor(good, "gru.U_z", {16, 16}, std::numeric_limits<float>::quiet_NaN())},
        {"infinite bias", replaceTensor(good, "fc2.bias", {2}, std::numeric_limits<float>::infinity())},
        {"last record cut", svtest::gruModelFile(good).cut(3)},
        {"wrong magic", ModelWriter("SVXX").raw(svtest::gruModelFile(good).bytes().substr(4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GruMlpModel fresh;
        defaultTransientWeights(fresh);
        EXPECT_FALSE(fresh.loadTransientDetector(write(c.file)));
        EXPECT_FALSE(fresh.loaded);
        EXPECT_EQ(fresh.gru.W_z.values, std::vector<float>(16 * 11, 0.01f));
        EXPECT_EQ(fresh.fc1.rows, 8);
        EXPECT_EQ(fresh.fc1.values, std::vector<float>(8 * 16, 0.01f));
        // A refused file must leave the built-in transient weights untouched and every shape
        // consistent.
        EXPECT_TRUE(fresh.shapesValid());

        // After a good load, a refused file keeps the loaded weights and the mark.
        GruMlpModel loaded;
        defaultTransientWeights(loaded);
        ASSERT_TRUE(loaded.loadTransientDetector(write(svtest::gruModelFile(transientSpec(0.125f)), "good.svmodel")));
        EXPECT_FALSE(loaded.loadTransientDetector(write(c.file)));
        EXPECT_TRUE(loaded.loaded);
        EXPECT_EQ(loaded.gru.W_z.values, std::vector<float>(16 * 11, 0.125f));
    }
    GruMlpModel m;
    defaultTransientWeights(m);
    // A path with no file is refused as well.
    EXPECT_FALSE(m.loadTransientDetector((dir_.path() / "absent.svmodel").string()));
}

TEST_F(ModelLoading, HeadsNeedTheirOutputs) {
    struct Case {
        const char* what;
        void (*build)(GruMlpModel&);
        bool (GruMlpModel::*load)(const std::string&);
        GruModelSpec spec;
        bool accepted;
    };
    const Case cases[] = {
        {"classifier with 4 outputs", defaultClassifierWeights, &GruMlpModel::loadClassifier,
         {24, {16, 4}, 0.1f, {}, true}, true},
        {"classifier with 6 outputs", defaultClassifierWeights, &GruMlpModel::loadClassifier,
         {24, {10, 6}, 0.1f, {}, true}, true},
        {"classifier with 3 outputs", defaultClassifierWeights, &GruMlpModel::loadClassifier,
         {24, {16, 3}, 0.1f, {}, true}, false},
        {"transient detector with 1 output", defaultTransientWeights, &GruMlpModel::loadTransientDetector,
         {16, {4, 1}, 0.1f, {}, true}, true},
        {"gain predictor with 2 outputs", defaultGainPredictorWeights, &GruMlpModel::loadGainPredictor,
         {32, {32, 16, 2}, 0.1f, {}, true}, true},
        {"gain predictor with 1 output", defaultGainPredictorWeights, &GruMlpModel::loadGainPredictor,
         {32, {32, 16, 1}, 0.1f, {}, true}, false},
        {"gain predictor with a classifier's shapes", defaultGainPredictorWeights, &GruMlpModel::loadGainPredictor,
         {24, {16, 4}, 0.1f, {}, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GruMlpModel m;
        c.build(m);
        // Calls the head's loader through the member pointer, so each case picks which head it
        // loads.
        EXPECT_EQ((m.*c.load)(write(svtest::gruModelFile(c.spec))), c.accepted);
        // Accepted files carry 0.1 weights, while refused ones leave the built-in 0.01.
        EXPECT_EQ(m.gru.W_z.values[0], c.accepted ? 0.1f : 0.01f);
        EXPECT_TRUE(m.shapesValid());
    }
}

TEST_F(ModelLoading, NetworksRunFromTheThirdCallWhenLoaded) {
    // A classifier whose head always says speech, and a transient detector
    // whose head always says "transient".
    GruMlpModel cls;
    defaultClassifierWeights(cls);
    // With all weights zero, each head outputs its last layer's biases. A softmax over {0,0,8,0}
    // gives entry 2 e^8 / (e^8 + 3), and the transient bias of 5 gives sigmoid(5).
    ASSERT_TRUE(cls.loadClassifier(write(svtest::gruModelFile({24, {16, 4}, 0.0f, {{}, {0, 0, 8, 0}}, true}), "c")));
    GruMlpModel tr;
    defaultTransientWeights(tr);
    ASSERT_TRUE(tr.loadTransientDetector(write(svtest::gruModelFile({16, {8, 2}, 0.0f, {{}, {5, 0}}, true}), "t")));

    // Twins without files show what the rules give.
    GruMlpModel clsRule;
    defaultClassifierWeights(clsRule);
    GruMlpModel trRule;
    defaultTransientWeights(trRule);

    const auto s = sine(480, 0.1f);
    for (int call = 1; call <= 3; ++call) {
        const float speechBefore = cls.smoothed[2];
        const ClassifierResult c = cls.classifyContent(s.data(), 480);
        const TransientResult t = tr.detectTransient(s.data(), 480);
        const ClassifierResult cRule = clsRule.classifyContent(s.data(), 480);
        const TransientResult tRule = trRule.detectTransient(s.data(), 480);
        // On the first two calls the loaded models answer exactly like their rule-only twins.
        if (call < 3) {
            EXPECT_EQ(c.probabilities, cRule.probabilities) << call;
            EXPECT_EQ(c.contentClass, cRule.contentClass) << call;
            EXPECT_EQ(t.probability, tRule.probability) << call;
        } else {
            const float pSpeech = std::exp(8.0f) / (std::exp(8.0f) + 3.0f);
            // The classifier output is smoothed, blending 15% of the network's softmax into the
            // previous estimate. The transient probability is the network's sigmoid unsmoothed.
            EXPECT_NEAR(c.probabilities[2], 0.85f * speechBefore + 0.15f * pSpeech, 1e-6f);
            EXPECT_NE(c.probabilities, cRule.probabilities);
            EXPECT_NEAR(t.probability, 1.0f / (1.0f + std::exp(-5.0f)), 1e-6f);
            EXPECT_TRUE(t.flag);
            EXPECT_FALSE(tRule.flag);
        }
    }
    // Ties between music and gaming go to music.
    GruMlpModel tie;
    defaultClassifierWeights(tie);
    ASSERT_TRUE(tie.loadClassifier(write(svtest::gruModelFile({24, {16, 4}, 0.0f, {{}, {1, 1, 0, 0}}, true}), "e")));
    tie.classifyContent(s.data(), 480);
    tie.classifyContent(s.data(), 480);
    // Resetting to uniform after the two rule calls lets equal biases on entries 0 and 1 keep
    // their probabilities exactly equal. Class 1 then shows how the tie is broken.
    tie.smoothed.fill(0.25f);  // forget what the rule said on the first two calls
    ClassifierResult r;
    for (int i = 0; i < 30; ++i) r = tie.classifyContent(s.data(), 480);
    EXPECT_EQ(r.probabilities[0], r.probabilities[1]);
    EXPECT_EQ(r.contentClass, 1);
}

}  // namespace
