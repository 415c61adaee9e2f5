#pragma once
// The model bundle every processing chain carries: a gain predictor, a content
// classifier and a transient detector. It works before any model file is read
// (built-in weights and fixed rules) and is made ready by loadModels.
//
// Construction and loadModels read files and allocate; analyze and resetState
// do neither, so the chain may call them on the audio thread.
#include <cstdint>
#include <string>

#include "dsp/conformer_model.h"
#include "dsp/gru_model.h"
#include "dsp/user_preferences.h"

namespace Sonvari {

// Content classes: 1 music, 2 gaming, 3 speech, 4 film; 0 none.
inline constexpr std::int32_t kContentNone = 0;
inline constexpr std::int32_t kContentMusic = 1;
inline constexpr std::int32_t kContentGaming = 2;
inline constexpr std::int32_t kContentSpeech = 3;
inline constexpr std::int32_t kContentFilm = 4;

struct AiDecision {
    float predictedGainDb = 0.0f;  // the gain the chain blends towards, dB
    float blendShare = 0.0f;       // the gain predictor's confidence, 0..1
    std::int32_t contentClass = kContentNone;
    float classConfidence = 0.0f;
    bool limiterAdjust = false;    // a transient was detected
    float limiterOffsetDb = 0.0f;  // -6 x transient strength when limiterAdjust
};

class AiAnalyzer {
public:
    AiAnalyzer();
    // The same bundle with preferences built by the caller.
    explicit AiAnalyzer(UserPreferences prefs);

    // Binds the model files of one directory (a missing or unusable file
    // leaves its model as it was) and marks the bundle ready.
    void loadModels(const std::string& directory);
    // One analysis of the first channel of a block.
    AiDecision analyze(const float* samples, std::int32_t frames, float levelLufs, float targetLufs);
    // Returns the models' running state to the start; weights stay.
    void resetState();

    GainPrediction predictGain(const float* samples, std::int32_t n, float levelLufs, float targetLufs);
    GainPrediction predictGain(const BlockShape& shape, float levelLufs, float targetLufs);

    GruMlpModel gainPredictor;
    GruMlpModel classifier;
    GruMlpModel transientDetector;
    UserPreferences preferences;
    ConformerModel filmPredictor;
    bool filmLoaded = false;
    bool ready = false;

    static constexpr const char* kGainPredictorFile = "gain_predictor.svmodel";
    static constexpr const char* kClassifierFile = "content_classifier.svmodel";
    static constexpr const char* kTransientFile = "transient_detector.svmodel";
    static constexpr const char* kFilmPredictorFile = "sonvari_film_predictor.svmodel";
};

}  // namespace Sonvari
