#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/ai_analyzer.h"

namespace {

using Sonvari::AiAnalyzer;
using Sonvari::AiDecision;
using Sonvari::UserPreferences;

std::vector<float> sineBlock(int n, float amplitude, int startSample = 0) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] =
            amplitude * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * (startSample + i) / 48000.0));
    return v;
}

AiAnalyzer freshAnalyzer() { return AiAnalyzer(UserPreferences(std::nullopt)); }

TEST(AiAnalyzer, BeforeLoadingReturnsThePlainDifference) {
    AiAnalyzer ai = freshAnalyzer();
    auto block = sineBlock(480, 0.1f);
    const AiDecision d = ai.analyze(block.data(), 480, -40.0f, -14.0f);
    EXPECT_EQ(d.predictedGainDb, 26.0f);  // not clamped
    EXPECT_EQ(d.contentClass, 0);
    EXPECT_EQ(d.blendShare, 0.0f);
    EXPECT_FALSE(d.limiterAdjust);
    EXPECT_EQ(ai.gainPredictor.history.rowCount, 0);
    EXPECT_EQ(ai.classifier.history.rowCount, 0);
}

TEST(AiAnalyzer, BuiltInPredictorOnSteadySine) {
    AiAnalyzer ai = freshAnalyzer();
    ai.loadModels("");
    ASSERT_TRUE(ai.ready);
    const float level = -20.0f, target = -14.0f;
    for (int call = 0; call < 6; ++call) {
        auto block = sineBlock(480, 0.1f, call * 480);
        const AiDecision d = ai.analyze(block.data(), 480, level, target);
        if (call < 2) {
            EXPECT_EQ(d.blendShare, 0.0f) << call;
            EXPECT_FLOAT_EQ(d.predictedGainDb, std::min(15.0f, target - level)) << call;
        } else {
            EXPECT_GT(d.blendShare, 0.49f) << call;
            EXPECT_LT(d.blendShare, 0.51f) << call;
            EXPECT_NEAR(d.predictedGainDb, 0.65f * (target - level), 0.1f) << call;
        }
    }
}

}  // namespace
