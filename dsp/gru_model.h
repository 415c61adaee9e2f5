#pragma once
// The small recurrent models of the analysis: one GRU layer over a short
// history of block features, then two or three dense layers.
//
// Everything a model step needs while audio runs (scratch vectors, history
// rows, the weights laid out for four-lane vectors) is sized when the weights
// are set, so the steps themselves allocate nothing. The vector-returning
// helpers are for set-up and inspection; they run the same arithmetic.
//
// Every sum runs in one fixed order, column by column as a plain loop over a
// weight row would, with four rows side by side in the lanes of dsp/simd.h,
// and the activations are simd.h's: the results are the same bits on every
// x86-64 machine and in both deliverables.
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
    // Rows ever pushed (clear keeps counting): row i of the snapshot is push
    // number pushCount - rowCount + i, which lets a model tell whether work it
    // keeps per row still belongs to the row stored there.
    std::uint64_t pushCount = 0;
};

// What the block features take from the samples alone; the features of one
// block for several models differ only in their previous-RMS pairs.
struct BlockShape {
    bool empty = true;
    float rms = 0.0f;
    float peak = 0.0f;
    float crossingRate = 0.0f;
    float centroid = 0.0f;  // feature 7
    float reach = 0.0f;     // feature 8
};

// A dense layer laid out for the four-lane kernel: the rows in panels of four
// (the last one padded with zero rows), each panel column by column, so lane l
// of panel p sums the products of row 4p + l in column order.
struct PackedDense {
    std::vector<float> weights;  // panels x cols x 4
    std::vector<float> bias;     // panels x 4, zero-padded; empty for none
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t panels = 0;

    void pack(const Matrix& W, const std::vector<float>* b);
    std::int32_t paddedRows() const { return 4 * panels; }
    // y (paddedRows values) = addend + W x, or W x when addend is null; the
    // bias, when packed, is the addend when none is given.
    void apply(const float* x, float* y, const float* addend = nullptr) const;
};

// A GRU layer laid out for the four-lane kernel; the hidden state it steps has
// padded() values, the padding lanes staying zero.
struct PackedGru {
    PackedDense Wz, Wr, Wn;  // with the biases b_z, b_r, b_n
    PackedDense Uz, Ur, Un;
    std::int32_t hidden = 0;

    void pack(const GruLayer& layer);
    std::int32_t padded() const { return Uz.paddedRows(); }
    // The input side of a step for one feature row: b + W x for z, r and n
    // (3 x padded values). It does not depend on the state, so a model keeps
    // it per history row.
    void project(const float* x, float* projection) const;
    // One step from a projected input; scratch holds 3 x padded values, out
    // padded values (may not alias h).
    void step(const float* projection, const float* h, float* out, float* scratch) const;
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
    // The same steps from a block's shape computed once for all models.
    ClassifierResult classifyContent(const BlockShape& shape);
    TransientResult detectTransient(const BlockShape& shape);

    // Common start of every step: features, previous-RMS pair, history.
    BlockFeatureRow takeBlock(const float* samples, std::int32_t n);
    BlockFeatureRow takeBlock(const BlockShape& shape);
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
    // Lays the current weights out for the kernels and sizes the scratch
    // vectors; called whenever the weights change.
    void prepareScratch();

private:
    PackedGru packedGru_;
    PackedDense packedFc_[3];
    std::vector<float> projections_;           // per history slot: 3 x padded
    std::vector<std::uint64_t> projectedPush_;  // per slot: push number + 1 it holds, 0 none
    std::vector<float> scratchGate_;   // 3 x padded
    std::vector<float> state_;         // two padded hidden states
    std::vector<float> scratchDense_;  // two ping-pong buffers of the widest layer
    std::int32_t denseWidth_ = 0;
};

// y = W x + b (rows of W values); b may be shorter than rows only when empty.
std::vector<float> denseAffine(const Matrix& W, const std::vector<float>& x, const std::vector<float>& b);
std::vector<float> denseLinear(const Matrix& W, const std::vector<float>& x);
void geluInPlace(std::vector<float>& v);
std::vector<float> gruForward(const GruLayer& layer, const std::vector<float>& x, const std::vector<float>& h);

// In place over n values, in lanes (simd.h's sigmoid).
void geluInPlace(float* v, std::int32_t n);

// simd.h's sigmoid and exp for one value.
float sigmoid(float v);
float expApprox(float v);

BlockShape blockShape(const float* samples, std::int32_t n);
BlockFeatureRow blockFeatures(const BlockShape& shape, float prevRms, float prevRmsChange);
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
