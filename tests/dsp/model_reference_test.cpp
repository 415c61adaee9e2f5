// Pins what the models compute: the outputs of the three networks with
// trained-like random weights, of the built-in gain predictor and the gain of
// a whole chain with all networks running, over programme material, against
// a trace recorded from the plain scalar implementation (sequential sums, the
// standard library's exp and tanh). Faster arithmetic has to stay within the
// tolerances below.
//
// SV_WRITE_MODEL_TRACE=<file> writes the trace of the current code instead.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/ai_analyzer.h"
#include "dsp/dsp_engine.h"
#include "model_writer.h"
#include "sv_test.h"
#include "test_signals.h"

namespace {

using Sonvari::AiAnalyzer;
using svtest::ModelWriter;

constexpr int kBlock = 480;
constexpr int kBlocks = 400;

struct Trace {
    std::vector<float> classifier;  // 4 smoothed probabilities per block
    std::vector<float> transient;   // probability per block
    std::vector<float> predictor;   // gain and share per block (file weights)
    std::vector<float> builtIn;     // gain and share per block (built-in weights)
    std::vector<float> chainGain;   // gainDb of the chain after each block
};

#include "model_reference_trace.inc"

constexpr std::uint64_t kTraceHash = 6616195556933897972ULL;

// Random weights of a size and spread like a trained model's.
ModelWriter randomModel(int hidden, const std::vector<int>& denseRows, uint64_t seed) {
    svtest::Rng rng(seed);
    auto values = [&](std::size_t n, double scale) {
        std::vector<float> v(n);
        for (float& x : v) x = static_cast<float>(scale * rng.uniform());
        return v;
    };
    ModelWriter w;
    w.header(1, 9 + 2 * static_cast<std::uint32_t>(denseRows.size()));
    const auto h = static_cast<std::size_t>(hidden);
    for (const char* gate : {"z", "r", "n"}) {
        w.tensor(std::string("gru.W_") + gate, {hidden, 11}, values(h * 11, 2.0));
        w.tensor(std::string("gru.U_") + gate, {hidden, hidden}, values(h * h, 1.5 / std::sqrt(hidden)));
        w.tensor(std::string("gru.b_") + gate, {hidden}, values(h, 0.3));
    }
    int inputs = hidden;
    for (std::size_t i = 0; i < denseRows.size(); ++i) {
        const std::string layer = "fc" + std::to_string(i + 1);
        const int rows = denseRows[i];
        w.tensor(layer + ".weight", {rows, inputs},
                 values(static_cast<std::size_t>(rows * inputs), 2.0 / std::sqrt(inputs)));
        w.tensor(layer + ".bias", {rows}, values(static_cast<std::size_t>(rows), 0.2));
        inputs = rows;
    }
    return w;
}

// Noise whose level moves and jumps, tones, hits and silence, so that every
// feature and every gate sweeps a wide range.
std::vector<float> material() {
    const int frames = kBlock * kBlocks;
    std::vector<float> noise = svtest::pinkNoise(0.1, frames, 7);
    std::vector<float> tone = svtest::sine(440.0, 0.3, frames, 48000);
    std::vector<float> out(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const int b = i / kBlock;
        const auto k = static_cast<std::size_t>(i);
        float x;
        if (b % 100 < 30)
            x = noise[k] * static_cast<float>(0.2 + 2.0 * (b % 10) / 10.0);
        else if (b % 100 < 50)
            x = tone[k] + 0.05f * noise[k];
        else if (b % 100 < 60)
            x = 0.0f;
        else
            x = noise[k] * (b % 7 == 0 ? 6.0f : 0.5f);
        out[k] = x;
    }
    return out;
}

class ModelReference : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        randomModel(32, {32, 16, 3}, 11).save(models_.path() / AiAnalyzer::kGainPredictorFile);
        randomModel(24, {16, 4}, 12).save(models_.path() / AiAnalyzer::kClassifierFile);
        randomModel(16, {8, 2}, 13).save(models_.path() / AiAnalyzer::kTransientFile);
    }

    Trace run() const {
        Trace t;
        const std::vector<float> x = material();
        AiAnalyzer ai{Sonvari::UserPreferences(std::nullopt)};
        ai.loadModels(models_.path().string());
        EXPECT_TRUE(ai.gainPredictor.loaded && ai.classifier.loaded && ai.transientDetector.loaded);
        AiAnalyzer builtIn{Sonvari::UserPreferences(std::nullopt)};
        builtIn.loadModels("");
        for (int b = 0; b < kBlocks; ++b) {
            const float* s = x.data() + static_cast<std::ptrdiff_t>(b) * kBlock;
            const Sonvari::ClassifierResult c = ai.classifier.classifyContent(s, kBlock);
            t.classifier.insert(t.classifier.end(), c.probabilities.begin(), c.probabilities.end());
            t.transient.push_back(ai.transientDetector.detectTransient(s, kBlock).probability);
            const Sonvari::GainPrediction g = ai.predictGain(s, kBlock, -30.0f, -23.0f);
            t.predictor.push_back(g.gainDb);
            t.predictor.push_back(g.share);
            const Sonvari::GainPrediction d = builtIn.predictGain(s, kBlock, -30.0f, -23.0f);
            t.builtIn.push_back(d.gainDb);
            t.builtIn.push_back(d.share);
        }

        Sonvari::DspEngine chain(Sonvari::DspEngineConfig{48000, 2, -23.0f, -1.0f, 12.0f, 0.005f, 0.1f, true, false});
        chain.ai.loadModels(models_.path().string());
        chain.aiEnabled = true;
        std::vector<float> l(kBlock), r(kBlock);
        for (int b = 0; b < kBlocks; ++b) {
            const auto from = x.begin() + static_cast<std::ptrdiff_t>(b) * kBlock;
            std::copy_n(from, kBlock, l.begin());
            for (int i = 0; i < kBlock; ++i) r[static_cast<std::size_t>(i)] = 0.7f * l[static_cast<std::size_t>(i)];
            float* p[2] = {l.data(), r.data()};
            chain.process(p, kBlock);
            t.chainGain.push_back(chain.gainDb);
        }
        return t;
    }

    svtest::TempDir models_;
};

void write(std::FILE* f, const char* name, const std::vector<float>& v) {
    std::fprintf(f, "const std::vector<float> %s = {", name);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char* separator = i == 0 ? "\n    " : i % 8 == 0 ? ",\n    " : ", ";
        std::fprintf(f, "%s%.9g", separator, v[i]);
    }
    std::fprintf(f, "};\n");
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, double tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double e = std::fabs(static_cast<double>(got[i]) - want[i]);
        if (!(e <= worst)) {
            worst = e;
            at = i;
        }
    }
    EXPECT_LE(worst, tolerance) << what << ": largest difference at value " << at << " (" << got[at] << " against "
                                << want[at] << ")";
}

// Probabilities and shares within 2e-6, gains within 1e-4 dB (the predictor's
// gain is 24 times its raw output).
TEST_F(ModelReference, OutputsStayWithinToleranceOfThePlainImplementation) {
    const Trace t = run();
    if (const char* path = std::getenv("SV_WRITE_MODEL_TRACE")) {
        std::FILE* f = std::fopen(path, "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "// Recorded by model_reference_test.cpp (SV_WRITE_MODEL_TRACE) from the scalar implementation.\n");
        write(f, "kClassifier", t.classifier);
        write(f, "kTransient", t.transient);
        write(f, "kPredictor", t.predictor);
        write(f, "kBuiltIn", t.builtIn);
        write(f, "kChainGain", t.chainGain);
        std::fclose(f);
        GTEST_SKIP() << "trace written to " << path;
    }
    expectNear(t.classifier, kClassifier, 2e-6, "classifier probabilities");
    expectNear(t.transient, kTransient, 2e-6, "transient probability");
    std::vector<float> gains, shares, wantGains, wantShares;
    for (std::size_t i = 0; i < t.predictor.size(); i += 2) {
        gains.push_back(t.predictor[i]);
        shares.push_back(t.predictor[i + 1]);
        wantGains.push_back(kPredictor[i]);
        wantShares.push_back(kPredictor[i + 1]);
    }
    expectNear(gains, wantGains, 1e-4, "predicted gain");
    expectNear(shares, wantShares, 2e-6, "predictor share");
    expectNear(t.builtIn, kBuiltIn, 2e-6, "built-in predictor");
    expectNear(t.chainGain, kChainGain, 1e-4, "chain gain");
}

// The models compute the same bits with every compiler, option and x86-64
// processor (no fused multiply-add, no library exp or tanh, sums in one
// order): their outputs, bit for bit, hash to one recorded value. (The chain's
// gain is left out: its decibel conversions use the C library's pow and log,
// which may pick another code path on another processor.) A change that means
// to move the results records the new value here.
TEST_F(ModelReference, TheSameBitsEverywhere) {
    const Trace t = run();
    std::uint64_t hash = 1469598103934665603ULL;
    for (const std::vector<float>* v : {&t.classifier, &t.transient, &t.predictor, &t.builtIn})
        for (float x : *v) {
            std::uint32_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            hash = (hash ^ bits) * 1099511628211ULL;
        }
    EXPECT_EQ(hash, kTraceHash) << std::hex << hash;
}

}  // namespace
