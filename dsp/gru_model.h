#pragma once
// The small recurrent models of the analysis: one GRU layer over a short
// history of block features, then two or three dense layers.
//
// Everything a model step needs while audio runs (scratch vectors, history
// rows) is sized when the weights are set, so the steps themselves allocate
// nothing. The vector-returning helpers are for set-up and inspection.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/model_file.h"

namespace Sonvari {

inline constexpr std::int32_t kBlockFeatureCount = 11;
using BlockFeatureRow = std::array<float, kBlockFeatureCount>;

inline constexpr std::int32_t kContentClassCount = 4;
inline constexpr std::int32_t kTransientRingSize = 16;

struct GruLayer {
    Matrix W_z;
    Matrix U_z;
    std::vector<float> b_z;
    Matrix W_r;
    Matrix U_r;
    std::vector<float> b_r;
    Matrix W_n;
    Matrix U_n;
    std::vector<float> b_n;
};

// A ring of feature rows, oldest overwritten first.
class FeatureHistory {
public:
    FeatureHistory() = default;
    FeatureHistory(std::int32_t capacity, std::int32_t width);

    void push(const float* row);
    void push(const BlockFeatureRow& row) { push(row.data()); }
    // The stored rows in time order, oldest first.
    std::vector<std::vector<float>> snapshot() const;
    // Row i of the snapshot without copying (i < rowCount).
    const float* row(std::int32_t i) const;
    void clear();

    std::vector<float> rows;  // capacity x width, row-major
    std::int32_t capacity = 0;
    std::int32_t writePosition = 0;
    std::int32_t rowCount = 0;
    std::int32_t width = kBlockFeatureCount;
};

struct ClassifierResult {
    std::int32_t contentClass = 0;
    float confidence = 0.0f;
    std::array<float, kContentClassCount> probabilities{};
    float gainCeilingDb = 0.0f;
    bool boostAllowed = false;
};

struct TransientResult {
    bool flag = false;
    float probability = 0.0f;
    float strength = 0.0f;
};

struct GainPrediction {
    float gainDb = 0.0f;
    float share = 0.0f;
};

class GruMlpModel {
public:
    GruLayer gru;
    Matrix fc1;
    Matrix fc2;
    Matrix fc3;  // gain predictor only
    std::vector<float> fc1Bias;
    std::vector<float> fc2Bias;
    std::vector<float> fc3Bias;
    std::vector<float> hidden;
    FeatureHistory history;
    float prevRms = 0.0f;
    float prevRmsChange = 0.0f;
    bool loaded = false;

    // Content classifier: smoothed class probabilities (music, gaming, speech, film).
    std::array<float, kContentClassCount> smoothed{0.25f, 0.25f, 0.25f, 0.25f};
    // Transient detector: the last block RMS values and the count of writes.
    std::array<float, kTransientRingSize> rmsRing{};
    std::int32_t rmsCounter = 0;

    // The shape this model was built with: hidden size, dense layer count
    // (2 or 3) and how many outputs of the last layer its step reads.
    std::int32_t hiddenSize = 0;
    std::int32_t denseLayers = 0;
    std::int32_t headOutputs = 0;

    // Bind a model file. False when the file is refused (unreadable, or its
    // tensors do not fit this model), the model then keeping everything it
    // had; otherwise whether a GRU layer from a file is in place.
    bool loadGainPredictor(const std::string& path);
    bool loadClassifier(const std::string& path);
    bool loadTransientDetector(const std::string& path);
    // The same binding from a file already read.
    bool bind(const ModelFile& file);

    ClassifierResult classifyContent(const float* samples, std::int32_t n);
    TransientResult detectTransient(const float* samples, std::int32_t n);

    // Common start of every step: features, previous-RMS pair, history.
    BlockFeatureRow takeBlock(const float* samples, std::int32_t n);
    // Runs the GRU over the whole history from the carried hidden state, then
    // the dense head; returns the last layer's outputs (scratch, valid until
    // the next run). The GELU follows every dense layer but the last.
    const float* runNetwork();
    // Clears hidden state, history, previous-RMS pair, smoothed probabilities
    // and the transient ring; weights stay.
    void resetState();
    // True when weights, biases and the head fit together and with the hidden
    // size, and every value is finite.
    bool shapesValid() const;
    // Sizes the scratch vectors for the current weights.
    void prepareScratch();

private:
    std::vector<float> scratchGate_;   // 4 x hidden: z, r, r*h, candidate
    std::vector<float> scratchNext_;   // hidden
    std::vector<float> scratchDense_;  // two ping-pong buffers of the widest layer
    std::int32_t denseWidth_ = 0;
};

// y = W x + b (rows of W values); b may be shorter than rows only when empty.
std::vector<float> denseAffine(const Matrix& W, const std::vector<float>& x, const std::vector<float>& b);
std::vector<float> denseLinear(const Matrix& W, const std::vector<float>& x);
void geluInPlace(std::vector<float>& v);
std::vector<float> gruForward(const GruLayer& layer, const std::vector<float>& x, const std::vector<float>& h);

// Allocation-free forms used while audio runs. b may be null.
void denseAffineInto(const Matrix& W, const float* x, const float* b, float* y);
void geluInPlace(float* v, std::int32_t n);
// One GRU step; scratch holds 4 x n floats, out n floats (may not alias h).
void gruStep(const GruLayer& layer, const float* x, const float* h, std::int32_t n, float* scratch, float* out);

float sigmoid(float v);

BlockFeatureRow blockFeatures(const float* samples, std::int32_t n, float prevRms, float prevRmsChange);
float onsetStatistics(const std::array<float, kTransientRingSize>& ring, std::int32_t counter,
                      const BlockFeatureRow& features);

void defaultGainPredictorWeights(GruMlpModel& model);
void defaultClassifierWeights(GruMlpModel& model);
void defaultTransientWeights(GruMlpModel& model);

// A GRU layer from the nine tensors "<prefix>.W_z" ... "<prefix>.b_n"; a
// missing tensor gives an empty matrix or vector.
GruLayer loadGruLayer(const ModelFile& file, std::string_view prefix);

// Gain ceiling and boost permission of a content class (1..4); 0 dB and no
// boost for anything else.
float classGainCeilingDb(std::int32_t contentClass);
bool classBoostAllowed(std::int32_t contentClass);

}  // namespace Sonvari
