/*
 * Combines three small models into one gain decision. Construction installs built-in weights, and
 * loadModels may replace them from files and then sets ready. Until ready is set, analyze returns
 * only the plain level difference. analyze takes the block's shape once and hands it to the
 * classifier, the transient detector and the gain predictor, then merges their outputs into an
 * AiDecision.
 */
#include "dsp/ai_analyzer.h"

#include <algorithm>
#include <utility>

namespace Sonvari {

AiAnalyzer::AiAnalyzer() : AiAnalyzer(UserPreferences()) {}

AiAnalyzer::AiAnalyzer(UserPreferences prefs) : preferences(std::move(prefs)) {
    defaultGainPredictorWeights(gainPredictor);
    defaultClassifierWeights(classifier);
    defaultTransientWeights(transientDetector);
}

// An empty directory loads nothing but still sets ready, and filmLoaded changes only when the film
// file reads as loaded.
void AiAnalyzer::loadModels(const std::string& directory) {
    if (!directory.empty()) {
        const std::string base = directory + "/";
        gainPredictor.loadGainPredictor(base + kGainPredictorFile);
        classifier.loadClassifier(base + kClassifierFile);
        transientDetector.loadTransientDetector(base + kTransientFile);
        const std::string film = base + kFilmPredictorFile;
        if (readModelFile(film).loaded) {
            filmLoaded = filmPredictor.load(film);
        }
    }
    ready = true;
}

GainPrediction AiAnalyzer::predictGain(const float* samples, std::int32_t n, float levelLufs, float targetLufs) {
    return predictGain(blockShape(samples, n), levelLufs, targetLufs);
}

GainPrediction AiAnalyzer::predictGain(const BlockShape& shape, float levelLufs, float targetLufs) {
    gainPredictor.takeBlock(shape);
    GainPrediction result;
    // takeBlock runs first, so each call grows the history. Until the history holds three rows,
    // the gain is simply target minus level, with a share of 0.
    if (gainPredictor.history.rowCount >= 3) {
        const float* o = gainPredictor.runNetwork();
        // o[0] is scaled by 24 dB: 0.5 gives 12 dB, while 2 gives 48 dB and is cut to 30 dB.
        result.gainDb = std::min(30.0f, std::max(-30.0f, 24.0f * o[0]));
        result.share = sigmoid(std::min(20.0f, std::max(-20.0f, o[1])));
    } else {
        result.gainDb = targetLufs - levelLufs;
        result.share = 0.0f;
    }
    return result;
}

AiDecision AiAnalyzer::analyze(const float* samples, std::int32_t frames, float levelLufs, float targetLufs) {
    AiDecision decision;
    float d = targetLufs - levelLufs;
    if (!ready) {
        decision.predictedGainDb = d;
        return decision;
    }

    // The three models read the same samples: their shape is taken once.
    const BlockShape shape = blockShape(samples, frames);
    const ClassifierResult cls = classifier.classifyContent(shape);
    decision.contentClass = cls.contentClass;
    decision.classConfidence = cls.confidence;

    const TransientResult tr = transientDetector.detectTransient(shape);
    decision.limiterAdjust = tr.flag;
    decision.limiterOffsetDb = tr.flag ? -6.0f * tr.strength : 0.0f;

    const GainPrediction gp = predictGain(shape, levelLufs, targetLufs);
    // The predictor gets a weight of 0.7 × share. With share 0.5, d = 6 and a predicted 2 dB, the
    // result is 0.65 × 6 + 0.35 × 2 = 4.6 dB.
    if (gp.share >= 0.3f) d = (1.0f - 0.7f * gp.share) * d + 0.7f * gp.share * gp.gainDb;
    decision.blendShare = gp.share;

    // When the classifier allows no boost the result is capped at 0 dB, and it never goes below
    // -30 dB.
    const float upper = cls.boostAllowed ? cls.gainCeilingDb : 0.0f;
    decision.predictedGainDb = std::min(upper, std::max(d, -30.0f));
    return decision;
}

void AiAnalyzer::resetState() {
    gainPredictor.resetState();
    classifier.resetState();
    transientDetector.resetState();
}

}  // namespace Sonvari
