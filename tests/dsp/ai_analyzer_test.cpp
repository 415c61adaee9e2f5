/*
 * Tests AiAnalyzer, which turns a block of samples, a measured level and a target into an
 * AiDecision: a gain, a content class with its confidence, a blend share and a limiter offset.
 * Before loadModels it returns only target minus level. loadModels("") gives built-in weights,
 * while a folder loads each model file on its own, and the tests write those files with
 * ModelWriter into a temporary directory. The tests trace the gain ceiling per class, the share at
 * which the prediction is blended, resetState keeping the weights, and analysis making no heap
 * allocation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "alloc_counter.h"
#include "dsp/ai_analyzer.h"
#include "model_writer.h"
#include "sv_test.h"

namespace {

using Sonvari::AiAnalyzer;
using Sonvari::AiDecision;
using Sonvari::UserPreferences;
using svtest::GruModelSpec;
using svtest::ModelWriter;

// A 1 kHz sine at 48 kHz. startSample lets consecutive blocks continue the same phase, so a steady
// tone shows no jump between calls.
std::vector<float> sineBlock(int n, float amplitude, int startSample = 0) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] =
            amplitude * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * (startSample + i) / 48000.0));
    return v;
}

// Each call gives a new analyzer with no models loaded and the same empty preferences argument.
AiAnalyzer freshAnalyzer() { return AiAnalyzer(UserPreferences(std::nullopt)); }

// Gives each test its own temporary folder. put writes a model file under the given name there,
// and dir is the path passed to loadModels.
class AiAnalyzerFiles : public ::testing::Test {
protected:
    std::string dir() const { return dir_.path().string(); }
    void put(const char* name, const ModelWriter& w) const { w.save(dir_.path() / name); }
    svtest::TempDir dir_;
};

// Without models the gain is exactly target minus level, with no limit at either end: for example
// -14 - (-40) = 26 dB and -5 - (-100) = 95 dB. No model records any history.
TEST(AiAnalyzer, BeforeLoadingReturnsThePlainDifference) {
    AiAnalyzer ai = freshAnalyzer();
    EXPECT_FALSE(ai.ready);
    auto block = sineBlock(480, 0.1f);
    struct Case {
        float level, target;
    };
    for (const Case c : {Case{-40.0f, -14.0f}, Case{0.0f, -60.0f}, Case{-100.0f, -5.0f}}) {
        const AiDecision d = ai.analyze(block.data(), 480, c.level, c.target);
        EXPECT_EQ(d.predictedGainDb, c.target - c.level);  // neither capped nor floored
        EXPECT_EQ(d.contentClass, 0);
        EXPECT_EQ(d.classConfidence, 0.0f);
        EXPECT_EQ(d.blendShare, 0.0f);
        EXPECT_FALSE(d.limiterAdjust);
        EXPECT_EQ(d.limiterOffsetDb, 0.0f);
    }
    EXPECT_EQ(ai.gainPredictor.history.rowCount, 0);
    EXPECT_EQ(ai.classifier.history.rowCount, 0);
    EXPECT_EQ(ai.transientDetector.rmsCounter, 0);
}

// With built-in weights the first two calls still return the plain difference and a share of 0;
// from the third call on, the share sits near 0.5.
TEST(AiAnalyzer, BuiltInPredictorOnSteadySine) {
    AiAnalyzer ai = freshAnalyzer();
    ai.loadModels("");
    ASSERT_TRUE(ai.ready);
    const float level = -20.0f, target = -14.0f;
    for (int call = 0; call < 12; ++call) {
        auto block = sineBlock(480, 0.1f, call * 480);
        const AiDecision d = ai.analyze(block.data(), 480, level, target);
        if (call < 2) {
            EXPECT_EQ(d.blendShare, 0.0f) << call;
            EXPECT_FLOAT_EQ(d.predictedGainDb, target - level) << call;
        } else {
            EXPECT_NEAR(d.blendShare, 0.50003f, 5e-5f) << call;
            // The built-in head predicts about 0.003 dB; the blend keeps 65 %
            // of the difference.
            const float s = d.blendShare;
            // Solves the blend for the model's own prediction p, from gain = (1 - 0.7 s) d + 0.7 s
            // p, with d = -14 - (-20) = 6 dB.
            const float p = (d.predictedGainDb - (1 - 0.7f * s) * (target - level)) / (0.7f * s);
            EXPECT_NEAR(p, 0.003f, 0.002f) << call;
            // With s near 0.5 and p near 0, the gain is about (1 - 0.35) x 6 = 3.9 dB.
            EXPECT_NEAR(d.predictedGainDb, 0.65f * (target - level), 0.01f) << call;
        }
    }
}

// Class picks a ceiling on the gain, and every gain is floored at -30 dB.
TEST(AiAnalyzer, ClampsByClassAndFloor) {
    AiAnalyzer ai = freshAnalyzer();
    ai.loadModels("");
    // Near silence is film from the first analysis: no boost at all.
    std::vector<float> quiet(480, 0.0001f);
    AiDecision d = ai.analyze(quiet.data(), 480, -60.0f, -14.0f);
    // The difference asked for is -14 - (-60) = 46 dB, and class 4's ceiling of 0 dB removes all
    // of it.
    EXPECT_EQ(d.contentClass, 4);
    EXPECT_EQ(d.predictedGainDb, 0.0f);
    // However loud the level, never below -30 dB.
    d = ai.analyze(quiet.data(), 480, 40.0f, -14.0f);
    // Here target minus level is -54 dB, which the floor lifts to -30.
    EXPECT_EQ(d.predictedGainDb, -30.0f);

    // A sine from a fresh bundle: the jump from no previous RMS reads as
    // gaming at first (8 dB), then the steady blocks make it music (15 dB).
    AiAnalyzer music = freshAnalyzer();
    music.loadModels("");
    auto s = sineBlock(480, 0.1f);
    d = music.analyze(s.data(), 480, -60.0f, -14.0f);
    EXPECT_EQ(d.contentClass, 2);
    // Class 2 caps the same 46 dB at 8 dB.
    EXPECT_EQ(d.predictedGainDb, 8.0f);
    for (int i = 0; i < 10; ++i) d = music.analyze(s.data(), 480, -60.0f, -14.0f);
    // Ten more steady blocks move the class to 1, whose ceiling is 15 dB.
    EXPECT_EQ(d.contentClass, 1);
    EXPECT_EQ(d.predictedGainDb, 15.0f);
    d = music.analyze(s.data(), 480, 50.0f, -14.0f);
    // -14 - 50 = -64 dB: the floor holds for class 1 as well.
    EXPECT_EQ(d.predictedGainDb, -30.0f);
}

// A classifier file whose head always names one class.
ModelWriter classifierFor(int contentClass) {
    // A bias of 12 on one output and 0 on the rest makes that class win with a confidence well
    // over 0.9. Classes 1 to 4 sit at bias indices 0 to 3.
    std::vector<float> bias(4, 0.0f);
    bias[static_cast<std::size_t>(contentClass - 1)] = 12.0f;
    return svtest::gruModelFile(GruModelSpec{24, {16, 4}, 0.0f, {{}, bias}, true});
}

// Ceilings per class are 15, 8, 6 and 0 dB. A level of -70 against -14 asks for 56 dB, so every
// ceiling applies. Sixty calls let the confidence pass 0.9.
TEST_F(AiAnalyzerFiles, CeilingPerClass) {
    struct Case {
        int contentClass;
        float ceiling;
    };
    for (const Case c : {Case{1, 15.0f}, Case{2, 8.0f}, Case{3, 6.0f}, Case{4, 0.0f}}) {
        SCOPED_TRACE(c.contentClass);
        put(AiAnalyzer::kClassifierFile, classifierFor(c.contentClass));
        AiAnalyzer ai = freshAnalyzer();
        ai.loadModels(dir());
        ASSERT_TRUE(ai.classifier.loaded);
        auto s = sineBlock(480, 0.1f);
        AiDecision d;
        for (int i = 0; i < 60; ++i) d = ai.analyze(s.data(), 480, -70.0f, -14.0f);
        EXPECT_EQ(d.contentClass, c.contentClass);
        EXPECT_GT(d.classConfidence, 0.9f);
        EXPECT_EQ(d.predictedGainDb, c.ceiling);
    }
}

// A gain predictor whose head outputs exactly (gain, share logit): all
// weights 0, so the outputs are the biases.
ModelWriter predictorWith(float o0, float o1) {
    // The tests below read a first output of 0.25 as 6 dB and 2.0 as 48 dB. The third output stays
    // 0.
    return svtest::gruModelFile(GruModelSpec{32, {32, 16, 3}, 0.0f, {{}, {}, {o0, o1, 0}}, true});
}

// Blending needs a share of at least 0.3: the case at exactly 0.3f blends, and the float just
// under it does not.
TEST_F(AiAnalyzerFiles, BlendThreshold) {
    // The float just at the logit of 0.3 that the sigmoid maps onto 0.3f.
    float at = std::log(0.3f / 0.7f);
    for (int i = 0; i < 64 && Sonvari::sigmoid(at) != 0.3f; ++i)
        at = std::nextafter(at, Sonvari::sigmoid(at) < 0.3f ? 1.0f : -1.0f);
    ASSERT_EQ(Sonvari::sigmoid(at), 0.3f);
    // below ends as the largest logit whose sigmoid falls under 0.3f.
    float below = at;
    while (Sonvari::sigmoid(below) >= 0.3f) below = std::nextafter(below, -1.0f);

    struct Case {
        float logit;
        bool blends;
    };
    for (const Case c : {Case{at, true}, Case{below, false}}) {
        put(AiAnalyzer::kGainPredictorFile, predictorWith(0.25f, c.logit));  // predicts 6 dB
        AiAnalyzer ai = freshAnalyzer();
        ai.loadModels(dir());
        ASSERT_TRUE(ai.gainPredictor.loaded);
        auto s = sineBlock(480, 0.1f);
        AiDecision d;
        // Three calls reach past the first two, which never blend.
        for (int i = 0; i < 3; ++i) d = ai.analyze(s.data(), 480, -24.0f, -14.0f);
        EXPECT_EQ(d.blendShare, Sonvari::sigmoid(c.logit));
        const float share = d.blendShare;
        // Level -24 against -14 gives a 10 dB difference. A blend mixes in 0.7 x share of the 6 dB
        // prediction; otherwise the difference is kept whole.
        const float expected = c.blends ? (1 - 0.7f * share) * 10.0f + 0.7f * share * 6.0f : 10.0f;
        EXPECT_FLOAT_EQ(d.predictedGainDb, expected);
    }
}

// The 48 dB prediction is capped at 30 dB, and a share logit of 0 gives exactly 0.5.
TEST_F(AiAnalyzerFiles, PredictorGainIsClamped) {
    put(AiAnalyzer::kGainPredictorFile, predictorWith(2.0f, 0.0f));  // 48 dB before the clamp
    AiAnalyzer ai = freshAnalyzer();
    ai.loadModels(dir());
    auto s = sineBlock(480, 0.1f);
    // The third call is the one checked, after two calls that only feed the history.
    for (int i = 0; i < 2; ++i) ai.predictGain(s.data(), 480, -20, -14);
    const auto g = ai.predictGain(s.data(), 480, -20, -14);
    EXPECT_EQ(g.gainDb, 30.0f);
    EXPECT_EQ(g.share, 0.5f);
}

// No transient file is in the folder. Even so, an RMS rise from 0.05 to 0.4 between blocks sets
// adjust with a -6 dB offset, while two equal blocks leave it off.
TEST_F(AiAnalyzerFiles, TransientSetsTheLimiterOffset) {
    AiAnalyzer ai = freshAnalyzer();
    ai.loadModels(dir());
    std::vector<float> low(480, 0.05f), high(480, 0.4f);
    AiDecision d = ai.analyze(low.data(), 480, -20, -14);
    d = ai.analyze(low.data(), 480, -20, -14);
    EXPECT_FALSE(d.limiterAdjust);
    EXPECT_EQ(d.limiterOffsetDb, 0.0f);
    d = ai.analyze(high.data(), 480, -20, -14);  // RMS up by 0.35
    EXPECT_TRUE(d.limiterAdjust);
    EXPECT_EQ(d.limiterOffsetDb, -6.0f);
}

// resetState clears the histories, the hidden state and the transient counter, and puts the
// smoothed classes back at 0.25 each. It keeps the loaded weights, so the next four decisions
// repeat the first four exactly.
TEST_F(AiAnalyzerFiles, ResetReturnsToTheFallbacksButKeepsWeights) {
    put(AiAnalyzer::kGainPredictorFile, predictorWith(0.25f, 2.0f));
    put(AiAnalyzer::kClassifierFile, classifierFor(3));
    AiAnalyzer ai = freshAnalyzer();
    ai.loadModels(dir());
    auto s = sineBlock(480, 0.1f);
    std::vector<AiDecision> first, again;
    for (int i = 0; i < 4; ++i) first.push_back(ai.analyze(s.data(), 480, -30, -14));
    ai.resetState();
    EXPECT_EQ(ai.classifier.history.rowCount, 0);
    EXPECT_EQ(ai.classifier.smoothed[0], 0.25f);
    EXPECT_EQ(ai.transientDetector.rmsCounter, 0);
    EXPECT_EQ(ai.gainPredictor.hidden, std::vector<float>(32, 0.0f));
    EXPECT_TRUE(ai.ready);
    EXPECT_TRUE(ai.gainPredictor.loaded);
    for (int i = 0; i < 4; ++i) again.push_back(ai.analyze(s.data(), 480, -30, -14));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(first[static_cast<std::size_t>(i)].predictedGainDb, again[static_cast<std::size_t>(i)].predictedGainDb) << i;
        EXPECT_EQ(first[static_cast<std::size_t>(i)].contentClass, again[static_cast<std::size_t>(i)].contentClass) << i;
        EXPECT_EQ(first[static_cast<std::size_t>(i)].blendShare, again[static_cast<std::size_t>(i)].blendShare) << i;
    }
    // The second call after the reset still does not blend. The third uses the share from a logit
    // of 2, about 0.88.
    EXPECT_EQ(again[1].blendShare, 0.0f);
    EXPECT_GT(again[2].blendShare, 0.8f);
}

// A valid classifier, a predictor header the loader rejects, and a transient file that fails after
// cut(1): only the classifier loads, and ready is still true.
TEST_F(AiAnalyzerFiles, EachFileLoadsOnItsOwn) {
    put(AiAnalyzer::kClassifierFile, classifierFor(2));
    put(AiAnalyzer::kGainPredictorFile, ModelWriter("NOPE").header(1, 0));
    put(AiAnalyzer::kTransientFile, svtest::gruModelFile(GruModelSpec{16, {8, 2}, 0.5f, {}, true}).cut(1));
    AiAnalyzer ai = freshAnalyzer();
    ai.loadModels(dir());
    EXPECT_TRUE(ai.ready);
    EXPECT_TRUE(ai.classifier.loaded);
    EXPECT_FALSE(ai.gainPredictor.loaded);
    EXPECT_FALSE(ai.transientDetector.loaded);
    EXPECT_FALSE(ai.filmLoaded);

    // A second call repeats the loading without touching the running state.
    auto s = sineBlock(480, 0.1f);
    ai.analyze(s.data(), 480, -20, -14);
    put(AiAnalyzer::kTransientFile, svtest::gruModelFile(GruModelSpec{16, {8, 2}, 0.5f, {}, true}));
    ai.loadModels(dir());
    EXPECT_TRUE(ai.transientDetector.loaded);
    // One analyze call ran before the reload, and its history row is kept.
    EXPECT_EQ(ai.transientDetector.history.rowCount, 1);
    // The smoothed classes had moved off 0.25, and the reload leaves them there.
    EXPECT_NE(ai.classifier.smoothed[0], 0.25f);

    // A folder that does not exist leaves everything as it was.
    ai.loadModels((dir_.path() / "missing").string());
    EXPECT_TRUE(ai.classifier.loaded);
    EXPECT_TRUE(ai.transientDetector.loaded);
}

// A film predictor file: the given block indices and enough elements.
ModelWriter filmFile(std::vector<int> blocks, std::int32_t projElements) {
    // Tensors are written in order: input projection weight and bias, two per block, then the
    // output projection. The header count is therefore 2 + 2 per block + 1.
    ModelWriter w;
    w.header(1, static_cast<std::uint32_t>(2 + blocks.size() * 2 + 1));
    w.filled("input_proj.weight", {1, projElements}, 0.5f);
    w.filled("input_proj.bias", {1}, 0.0f);
    for (int b : blocks) {
        w.filled("blocks." + std::to_string(b) + ".ff1_norm.weight", {4}, 1.0f);
        w.filled("blocks." + std::to_string(b) + ".ff1.0.weight", {2, 2}, 1.0f);
    }
    w.filled("output_proj.weight", {3}, 0.25f);
    return w;
}

TEST_F(AiAnalyzerFiles, FilmPredictor) {
    // 99,999 elements in all: 99,999 - 1 - 3 - 2 x (4 + 4) in the projection.
    put(AiAnalyzer::kFilmPredictorFile, filmFile({0, 1}, 99999 - 1 - 3 - 16));
    AiAnalyzer small = freshAnalyzer();
    small.loadModels(dir());
    EXPECT_FALSE(small.filmLoaded);
    EXPECT_FALSE(small.filmPredictor.loaded);

    put(AiAnalyzer::kFilmPredictorFile, filmFile({0, 1, 3}, 100000));
    AiAnalyzer ai = freshAnalyzer();
    ai.loadModels(dir());
    EXPECT_TRUE(ai.filmLoaded);
    // Only blocks 0 and 1 are counted; block 3 follows a gap.
    EXPECT_EQ(ai.filmPredictor.blockCount, 2);
    EXPECT_EQ(ai.filmPredictor.blocks.size(), 2u);
    EXPECT_EQ(ai.filmPredictor.blocks[1].ff1_0Weight.rows, 2);
    EXPECT_TRUE(ai.filmPredictor.blocks[1].attnNormWeight.empty());
    EXPECT_EQ(ai.filmPredictor.inputProjWeight.cols, 100000);
    // totalElements still includes block 3's 8 elements: 100000 + 1 + 3 + 3 x 8.
    EXPECT_EQ(ai.filmPredictor.totalElements, 100000 + 1 + 3 + 3 * 8);
    EXPECT_EQ(ai.filmPredictor.outputProjWeight.size(), 3u);

    // Without the input projection nothing is bound; an earlier load stays.
    ModelWriter noProj;
    // One tensor of 100,001 elements is large enough, but there is no input projection.
    noProj.header(1, 1).filled("blocks.0.ff1_norm.weight", {100001}, 1.0f);
    put(AiAnalyzer::kFilmPredictorFile, noProj);
    ai.loadModels(dir());
    EXPECT_FALSE(ai.filmLoaded);
    // filmPredictor.loaded stays true from the earlier load while filmLoaded drops.
    EXPECT_TRUE(ai.filmPredictor.loaded);
}

// bind caps the block count at 20 even when 25 are written.
TEST_F(AiAnalyzerFiles, FilmPredictorBlockLimit) {
    std::vector<int> many;
    for (int i = 0; i < 25; ++i) many.push_back(i);
    Sonvari::ConformerModel m;
    ModelWriter w = filmFile(many, 100000);
    EXPECT_TRUE(m.bind(Sonvari::parseModelBytes(w.bytes().data(), w.size())));
    EXPECT_EQ(m.blockCount, 20);
}

// Two thousand analyses run over eight blocks of rising amplitude and shifting level, with a
// resetState halfway through. None of them may allocate on this thread. sink uses every result and
// is checked to be finite.
TEST_F(AiAnalyzerFiles, AnalysisAllocatesNothing) {
    SV_SKIP_UNDER_TSAN("its runtime brings the allocation functions, so nothing is counted");
    // Every network runs: files for all three models.
    put(AiAnalyzer::kGainPredictorFile, svtest::gruModelFile(GruModelSpec{32, {20, 12, 5}, 0.05f, {}, true}));
    put(AiAnalyzer::kClassifierFile, svtest::gruModelFile(GruModelSpec{24, {16, 6}, 0.05f, {}, true}));
    put(AiAnalyzer::kTransientFile, svtest::gruModelFile(GruModelSpec{16, {8, 2}, 0.05f, {}, true}));
    AiAnalyzer ai = freshAnalyzer();
    ai.loadModels(dir());
    ASSERT_TRUE(ai.gainPredictor.loaded && ai.classifier.loaded && ai.transientDetector.loaded);
    std::vector<std::vector<float>> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(sineBlock(480, 0.02f * static_cast<float>(i + 1), i * 480));
    float sink = 0;
    {
        svtest::AllocationCounter counter;
        for (int i = 0; i < 2000; ++i) {
            const auto& b = blocks[static_cast<std::size_t>(i % 8)];
            const AiDecision d = ai.analyze(b.data(), 480, -30.0f + static_cast<float>(i % 7), -14.0f);
            sink += d.predictedGainDb;
            if (i == 1000) ai.resetState();
        }
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_TRUE(std::isfinite(sink));

    // The built-in weights as well.
    AiAnalyzer builtIn = freshAnalyzer();
    builtIn.loadModels("");
    // The built-in weights take the same analysis path without any file.
    svtest::AllocationCounter counter;
    for (int i = 0; i < 200; ++i) builtIn.analyze(blocks[0].data(), 480, -20, -14);
    EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
