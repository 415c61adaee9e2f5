/*
 * Turns raw sample blocks into fixed-width feature rows and runs small recurrent models on them: a
 * GRU layer followed by two or three GELU dense layers. Samples go through blockShape and
 * blockFeatures, then takeBlock appends each row to a ring history. runNetwork replays that
 * history through the GRU, starting from the stored hidden state, and then through the dense
 * layers. All weights are repacked into four-row panels for vector evaluation, so prepareScratch
 * must run after any change to weights, hidden size or history capacity. bind validates a complete
 * copy before taking new weights. The classifier and transient detector fall back to fixed
 * statistics until a network is loaded and at least three rows exist.
 */
#include "dsp/gru_model.h"

#include "dsp/simd.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Sonvari {

namespace {

// If lo exceeds hi the result is hi.
float clampf(float v, float lo, float hi) { return std::min(hi, std::max(lo, v)); }

bool allFinite(const std::vector<float>& v) {
    // An empty vector counts as finite.
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// The size product is taken in 64 bits so that large declared shapes cannot overflow before the
// comparison; a 0 by 0 matrix with no values passes.
bool matrixIs(const Matrix& m, std::int32_t rows, std::int32_t cols) {
    return m.rows == rows && m.cols == cols &&
           static_cast<std::int64_t>(m.values.size()) == static_cast<std::int64_t>(rows) * cols &&
           allFinite(m.values);
}

bool vectorIs(const std::vector<float>& v, std::int32_t n) {
    return static_cast<std::int64_t>(v.size()) == n && allFinite(v);
}

// A dense layer over `inputs` values: any positive row count, bias per row.
bool denseFits(const Matrix& W, const std::vector<float>& b, std::int32_t inputs) {
    // A layer with zero rows is rejected even though its zero-sized storage would otherwise match.
    return W.rows > 0 && matrixIs(W, W.rows, inputs) && vectorIs(b, W.rows);
}

void fillMatrix(Matrix& m, std::int32_t rows, std::int32_t cols, float value) {
    m.rows = rows;
    m.cols = cols;
    m.values.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), value);
}

// Builds a model whose weights are all 0.01 and whose biases are 0, with loaded left false so the
// callers use their statistical fallbacks until bind succeeds. An fc3Rows of zero gives a
// two-layer dense stack. hiddenSize and history are set before resetState and prepareScratch
// because both size their buffers from them.
void buildDefault(GruMlpModel& model, std::int32_t hiddenSize, std::int32_t historyRows,
                  std::int32_t fc1Rows, std::int32_t fc2Rows, std::int32_t fc3Rows, std::int32_t headOutputs) {
    constexpr float kWeight = 0.01f;
    const std::int32_t h = hiddenSize;
    GruLayer& g = model.gru;
    for (Matrix* w : {&g.W_z, &g.W_r, &g.W_n}) fillMatrix(*w, h, kBlockFeatureCount, kWeight);
    for (Matrix* u : {&g.U_z, &g.U_r, &g.U_n}) fillMatrix(*u, h, h, kWeight);
    for (std::vector<float>* b : {&g.b_z, &g.b_r, &g.b_n}) b->assign(static_cast<std::size_t>(h), 0.0f);

    fillMatrix(model.fc1, fc1Rows, h, kWeight);
    model.fc1Bias.assign(static_cast<std::size_t>(fc1Rows), 0.0f);
    fillMatrix(model.fc2, fc2Rows, fc1Rows, kWeight);
    model.fc2Bias.assign(static_cast<std::size_t>(fc2Rows), 0.0f);
    if (fc3Rows > 0) {
        fillMatrix(model.fc3, fc3Rows, fc2Rows, kWeight);
        model.fc3Bias.assign(static_cast<std::size_t>(fc3Rows), 0.0f);
        model.denseLayers = 3;
    } else {
        model.fc3 = Matrix{};
        model.fc3Bias.clear();
        model.denseLayers = 2;
    }
    model.hiddenSize = h;
    model.headOutputs = headOutputs;
    model.loaded = false;
    // The history is replaced before prepareScratch, which allots one projection block per history
    // slot.
    model.history = FeatureHistory(historyRows, kBlockFeatureCount);
    model.hidden.assign(static_cast<std::size_t>(h), 0.0f);
    model.resetState();
    model.prepareScratch();
}

}  // namespace

// ---- feature history ----

FeatureHistory::FeatureHistory(std::int32_t cap, std::int32_t w)
    : rows(static_cast<std::size_t>(std::max(cap, 0)) * static_cast<std::size_t>(std::max(w, 0)), 0.0f),
      capacity(std::max(cap, 0)),
      width(std::max(w, 0)) {}

// Copies width floats from row, so the caller supplies at least that many. When full, the oldest
// row is overwritten. With zero capacity nothing is stored and pushCount does not advance.
void FeatureHistory::push(const float* row) {
    if (capacity <= 0) return;
    std::copy(row, row + width, rows.begin() + static_cast<std::ptrdiff_t>(writePosition) * width);
    writePosition = (writePosition + 1) % capacity;
    rowCount = std::min(rowCount + 1, capacity);
    ++pushCount;
}

// Index 0 is the oldest row and rowCount - 1 the newest. Example with capacity 4 after 6 pushes:
// writePosition is 2 and rowCount 4, so row(0) is slot (4+2+0-4)%4 = 2 and row(3) is slot 1. Needs
// a positive capacity and 0 <= i < rowCount.
const float* FeatureHistory::row(std::int32_t i) const {
    const std::int32_t slot = (capacity + writePosition + i - rowCount) % capacity;
    return rows.data() + static_cast<std::size_t>(slot) * static_cast<std::size_t>(width);
}

// Copies the rows oldest first.
std::vector<std::vector<float>> FeatureHistory::snapshot() const {
    std::vector<std::vector<float>> out;
    out.reserve(static_cast<std::size_t>(rowCount));
    for (std::int32_t i = 0; i < rowCount; ++i) {
        const float* r = row(i);
        out.emplace_back(r, r + width);
    }
    return out;
}

// pushCount is left as it is, so the push tags that runNetwork compares keep increasing across
// clears.
void FeatureHistory::clear() {
    std::fill(rows.begin(), rows.end(), 0.0f);
    writePosition = 0;
    rowCount = 0;
}

// ---- dense layers and activations ----

void PackedDense::pack(const Matrix& W, const std::vector<float>* b) {
    // Stores row-major W as panels of four rows: for panel p and column j, the values of rows 4p
    // to 4p+3 sit together at (p*cols + j)*4. Example with 6 rows and 2 columns: 2 panels and 16
    // floats, and entry (5,1) lands at (1*2+1)*4 + 1 = 13. Padding rows stay zero, and if W holds
    // fewer than rows*cols values every weight stays zero.
    rows = std::max(W.rows, 0);
    cols = std::max(W.cols, 0);
    panels = (rows + 3) / 4;
    weights.assign(static_cast<std::size_t>(panels) * static_cast<std::size_t>(cols) * 4, 0.0f);
    const bool complete = static_cast<std::int64_t>(W.values.size()) >= static_cast<std::int64_t>(rows) * cols;
    for (std::int32_t i = 0; complete && i < rows; ++i)
        for (std::int32_t j = 0; j < cols; ++j)
            weights[(static_cast<std::size_t>(i / 4) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)) * 4 +
                    static_cast<std::size_t>(i % 4)] =
                W.values[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)];
    // The bias is zero-padded to a whole panel and truncated if longer. A null b leaves it empty,
    // and then apply adds nothing unless it is given an addend.
    bias.clear();
    if (b) {
        bias.assign(static_cast<std::size_t>(paddedRows()), 0.0f);
        std::copy_n(b->begin(), std::min(b->size(), bias.size()), bias.begin());
    }
}

namespace {

// Sums for `Group` panels side by side: independent sums in flight while each
// lane still adds its products in column order.
template <int Group>
void applyPanels(const float* w, std::size_t panelStride, std::int32_t cols, const float* x, const float* addend,
                 float* y) {
    // x holds cols values; y and addend hold 4*Group floats. panelStride is the float distance
    // between neighbouring panels. The addend is added only after the full column sum.
    simd::Float4 s[Group];
#pragma GCC unroll 8
    for (int k = 0; k < Group; ++k) s[k] = simd::Float4{};
    for (std::int32_t j = 0; j < cols; ++j) {
        const simd::Float4 xj = simd::splat(x[j]);
        const float* wj = w + static_cast<std::size_t>(j) * 4;
#pragma GCC unroll 8
        for (int k = 0; k < Group; ++k) s[k] = s[k] + simd::load(wj + static_cast<std::size_t>(k) * panelStride) * xj;
    }
#pragma GCC unroll 8
    for (int k = 0; k < Group; ++k)
        simd::store(y + 4 * k, addend ? simd::load(addend + 4 * k) + s[k] : s[k]);
}

}  // namespace

// An explicit addend replaces the stored bias rather than adding to it, which lets the GRU pass in
// its input projection. y must hold paddedRows floats. Panels go eight at a time, then one group
// of four, then singly: 13 panels run as 8, 4 and 1. Each lane sums in the same column order
// whatever its group, so the grouping does not change the result.
void PackedDense::apply(const float* x, float* y, const float* addend) const {
    if (!addend && !bias.empty()) addend = bias.data();
    const std::size_t panelStride = static_cast<std::size_t>(cols) * 4;
    std::int32_t p = 0;
    auto at = [&](std::int32_t panel) { return weights.data() + static_cast<std::size_t>(panel) * panelStride; };
    auto addendAt = [&](std::int32_t panel) { return addend ? addend + 4 * panel : nullptr; };
    for (; p + 8 <= panels; p += 8) applyPanels<8>(at(p), panelStride, cols, x, addendAt(p), y + 4 * p);
    if (p + 4 <= panels) {
        applyPanels<4>(at(p), panelStride, cols, x, addendAt(p), y + 4 * p);
        p += 4;
    }
    for (; p < panels; ++p) applyPanels<1>(at(p), panelStride, cols, x, addendAt(p), y + 4 * p);
}

// The hidden size comes from U_z. The biases are attached to the input-side matrices only, so each
// gate's bias enters once through the projection.
void PackedGru::pack(const GruLayer& layer) {
    hidden = layer.U_z.rows;
    Wz.pack(layer.W_z, &layer.b_z);
    Wr.pack(layer.W_r, &layer.b_r);
    Wn.pack(layer.W_n, &layer.b_n);
    Uz.pack(layer.U_z, nullptr);
    Ur.pack(layer.U_r, nullptr);
    Un.pack(layer.U_n, nullptr);
}

// Writes three consecutive blocks of padded() floats, for the update gate, the reset gate and the
// candidate in that order.
void PackedGru::project(const float* x, float* projection) const {
    const std::int32_t n = padded();
    Wz.apply(x, projection);
    Wr.apply(x, projection + n);
    Wn.apply(x, projection + 2 * n);
}

// Computes z = sigmoid(Uz h + Wz x + bz) and r likewise, then candidate c = tanh(Un (r*h) + Wn x +
// bn), and out = (1-z)c + z h. scratch holds 3*padded() floats. Clamping at 20 for the sigmoid and
// 10 for tanh costs nothing measurable in float, since both functions are already within rounding
// of their limits there.
void PackedGru::step(const float* projection, const float* h, float* out, float* scratch) const {
    using simd::Float4;
    const std::int32_t n = padded();
    float* z = scratch;
    float* r = scratch + n;
    float* c = scratch + 2 * n;
    // z and r need the whole old state; the candidate needs the whole r * h.
    Uz.apply(h, z, projection);
    Ur.apply(h, r, projection + n);
    for (std::int32_t i = 0; i < n; i += 4) {
        simd::store(z + i, simd::sigmoid(simd::clamp(simd::load(z + i), -20.0f, 20.0f)));
        const Float4 ri = simd::sigmoid(simd::clamp(simd::load(r + i), -20.0f, 20.0f));
        simd::store(r + i, ri * simd::load(h + i));
    }
    Un.apply(r, c, projection + 2 * n);
    for (std::int32_t i = 0; i < n; i += 4) {
        const Float4 ci = simd::tanh(simd::clamp(simd::load(c + i), -10.0f, 10.0f));
        const Float4 zi = simd::load(z + i);
        simd::store(out + i, (1.0f - zi) * ci + zi * simd::load(h + i));
    }
}

// A one-off path that packs W on every call and allocates. x is zero-padded or truncated to
// W.cols. If W holds too few values, all-zero rows come back without the bias.
std::vector<float> denseAffine(const Matrix& W, const std::vector<float>& x, const std::vector<float>& b) {
    std::vector<float> xs(static_cast<std::size_t>(std::max(W.cols, 0)), 0.0f);
    std::copy_n(x.begin(), std::min(x.size(), xs.size()), xs.begin());
    std::vector<float> y(static_cast<std::size_t>(std::max(W.rows, 0)), 0.0f);
    if (static_cast<std::int64_t>(W.values.size()) < static_cast<std::int64_t>(W.rows) * W.cols) return y;
    PackedDense packed;
    packed.pack(W, &b);
    std::vector<float> out(static_cast<std::size_t>(packed.paddedRows()));
    packed.apply(xs.data(), out.data());
    std::copy_n(out.begin(), y.size(), y.begin());
    return y;
}

// An empty bias vector is still non-null, so pack gives a zero bias.
std::vector<float> denseLinear(const Matrix& W, const std::vector<float>& x) { return denseAffine(W, x, {}); }

// The single-value forms reuse the vector routines so that scalar and vector paths give the same
// numbers.
float sigmoid(float v) { return simd::sigmoid(simd::splat(v))[0]; }

float expApprox(float v) { return simd::exp(simd::splat(v))[0]; }

// GELU in its sigmoid form, x * sigmoid(1.702x), four values at a time with a scalar tail for the
// remainder.
void geluInPlace(float* v, std::int32_t n) {
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const simd::Float4 x = simd::load(v + i);
        simd::store(v + i, x * simd::sigmoid(simd::clamp(x * 1.702f, -20.0f, 20.0f)));
    }
    for (; i < n; ++i) v[i] = v[i] * sigmoid(clampf(1.702f * v[i], -20.0f, 20.0f));
}

void geluInPlace(std::vector<float>& v) { geluInPlace(v.data(), static_cast<std::int32_t>(v.size())); }

// One standalone GRU step. The features are zero-padded or truncated to kBlockFeatureCount and the
// state is zero-padded to a whole panel. Any shape mismatch returns h unchanged.
std::vector<float> gruForward(const GruLayer& layer, const std::vector<float>& x, const std::vector<float>& h) {
    const auto n = static_cast<std::int32_t>(h.size());
    // Only a layer whose shapes fit the state and the features is run.
    if (!matrixIs(layer.W_z, n, kBlockFeatureCount) || !matrixIs(layer.W_r, n, kBlockFeatureCount) ||
        !matrixIs(layer.W_n, n, kBlockFeatureCount) || !matrixIs(layer.U_z, n, n) || !matrixIs(layer.U_r, n, n) ||
        !matrixIs(layer.U_n, n, n) || !vectorIs(layer.b_z, n) || !vectorIs(layer.b_r, n) || !vectorIs(layer.b_n, n))
        return h;
    std::vector<float> xs(kBlockFeatureCount, 0.0f);
    std::copy_n(x.begin(), std::min<std::size_t>(x.size(), kBlockFeatureCount), xs.begin());
    PackedGru packed;
    packed.pack(layer);
    const auto padded = static_cast<std::size_t>(packed.padded());
    std::vector<float> projection(3 * padded), scratch(3 * padded), state(padded, 0.0f), out(padded);
    std::copy(h.begin(), h.end(), state.begin());
    packed.project(xs.data(), projection.data());
    packed.step(projection.data(), state.data(), out.data(), scratch.data());
    out.resize(h.size());
    return out;
}

// ---- block features ----

BlockShape blockShape(const float* samples, std::int32_t n) {
    using simd::Float4;
    using simd::Int4;
    using Double4 = double __attribute__((vector_size(32)));
    BlockShape shape;
    // A null pointer or a non-positive length returns the default BlockShape.
    if (n <= 0 || samples == nullptr) return shape;
    // Sums run in double so that long blocks keep their precision, four lanes
    // side by side (lane l takes the samples 4i + l) and the lanes added in
    // order at the end; a sample that is not finite counts as silence rather
    // than poisoning the state.
    auto at = [samples](std::int32_t k) {
        const float x = samples[k];
        return std::isfinite(x) ? x : 0.0f;
    };
    const std::int32_t n4 = n & ~3;
    Double4 sumSq4{}, sumAbs4{}, sumKAbs4{};
    Double4 index{0.0, 1.0, 2.0, 3.0};
    Float4 peak4{};
    Int4 crossings4{};
    // Seeding previous with the first sample means that sample is compared with itself and never
    // counts as a crossing.
    float previous = at(0);  // the first sample has no neighbour before it
    // Clearing the sign bit gives the absolute value without a branch.
    const Int4 absMask = simd::Int4{} + 0x7FFFFFFF;
    for (std::int32_t k = 0; k < n4; k += 4) {
        const Float4 x = simd::finiteOrZero(simd::load(samples + k));
        const Float4 a = std::bit_cast<Float4>(std::bit_cast<Int4>(x) & absMask);
        const Double4 xd = __builtin_convertvector(x, Double4);
        const Double4 ad = __builtin_convertvector(a, Double4);
        sumSq4 += xd * xd;
        sumAbs4 += ad;
        // The index lanes hold each sample's position, weighting the magnitudes for the centroid.
        sumKAbs4 += index * ad;
        index += 4.0;
        peak4 = simd::select(peak4 < a, a, peak4);
        // Shifting by one lane pairs each sample with its predecessor; lane 0 takes the last
        // sample of the previous group. Zero counts as non-negative, so a crossing is a change
        // between negative and non-negative.
        const Float4 before{previous, x[0], x[1], x[2]};
        // A true comparison lane is all ones, or -1, so subtracting it adds one crossing.
        crossings4 -= (x >= 0.0f) != (before >= 0.0f);  // true lanes are -1
        previous = x[3];
    }
    auto lanes = [](const Double4& v) { return ((v[0] + v[1]) + v[2]) + v[3]; };
    double sumSq = lanes(sumSq4);
    double sumAbs = lanes(sumAbs4);
    double sumKAbs = lanes(sumKAbs4);
    float peak = std::max(std::max(peak4[0], peak4[1]), std::max(peak4[2], peak4[3]));
    std::int32_t crossings = crossings4[0] + crossings4[1] + crossings4[2] + crossings4[3];
    // The remaining one to three samples take the scalar path, continuing from the last vector
    // sample.
    for (std::int32_t k = n4; k < n; ++k) {
        const float x = at(k);
        const float a = std::fabs(x);
        sumSq += static_cast<double>(x) * x;
        sumAbs += a;
        sumKAbs += static_cast<double>(k) * a;
        peak = std::max(peak, a);
        if ((x >= 0.0f) != (previous >= 0.0f)) ++crossings;
        previous = x;
    }
    const auto nd = static_cast<double>(n);

    // The first sample at which the running energy reaches 85 %: whole groups
    // of four while it stays below, then sample by sample within the group.
    std::int32_t reach = n - 1;
    const double threshold = 0.85 * sumSq;
    double running = 0.0;
    std::int32_t k = 0;
    for (; k < n4; k += 4) {
        const Double4 xd = __builtin_convertvector(simd::finiteOrZero(simd::load(samples + k)), Double4);
        const double group = lanes(xd * xd);
        if (running + group >= threshold) break;
        running += group;
    }
    for (; k < n; ++k) {
        const float x = at(k);
        running += static_cast<double>(x) * x;
        if (running >= threshold) {
            reach = k;
            break;
        }
    }
    shape.empty = false;
    // Crossing rate, centroid and reach are fractions of the block length. Example with n = 4 and
    // samples {0,0,0,1}: the centroid is 3/1/4 = 0.75, and the 0.85 threshold is first met at k =
    // 3, so reach is 0.75. An all-zero block gets centroid 0.5.
    shape.rms = static_cast<float>(std::sqrt(sumSq / nd));
    shape.peak = peak;
    shape.crossingRate = static_cast<float>(crossings / nd);
    shape.centroid = sumAbs == 0.0 ? 0.5f : static_cast<float>(sumKAbs / sumAbs / nd);
    shape.reach = static_cast<float>(reach / nd);
    return shape;
}

// The row holds rms, its change from the previous block, and the change of that change. It then
// holds a silence flag below 0.001, peak, and crest factor peak/rms capped at 20 and scaled to 0
// to 1 (peak 0.5 over rms 0.1 gives 0.25). Last come crossing rate, centroid, reach, absolute
// change, and 1 - 2z, which is zero from a crossing rate of 0.5.
BlockFeatureRow blockFeatures(const BlockShape& shape, float prevRms, float prevRmsChange) {
    BlockFeatureRow f{};
    // An empty block has all-zero features.
    if (shape.empty) return f;
    const float rms = shape.rms;
    const float peak = shape.peak;
    const float z = shape.crossingRate;
    const float d = rms - prevRms;
    f[0] = rms;
    f[1] = d;
    f[2] = d - prevRmsChange;
    f[3] = rms < 0.001f ? 1.0f : 0.0f;
    f[4] = peak;
    f[5] = rms > 0.0001f ? std::min(peak / rms, 20.0f) / 20.0f : 0.0f;
    f[6] = z;
    f[7] = shape.centroid;
    f[8] = shape.reach;
    f[9] = std::fabs(d);
    f[10] = 1.0f - std::min(2.0f * z, 1.0f);
    return f;
}

BlockFeatureRow blockFeatures(const float* samples, std::int32_t n, float prevRms, float prevRmsChange) {
    return blockFeatures(blockShape(samples, n), prevRms, prevRmsChange);
}

// Needs three stored values. Until the ring fills, the first m slots are exactly the filled ones.
// A recent three-block mean above twice the overall mean maps linearly to 1 at five times: recent
// 0.3 over mean 0.1 gives (3-2)/3 = 0.33. A high crest factor with a change above 0.05, or an
// absolute change above 0.1, can raise the result.
float onsetStatistics(const std::array<float, kTransientRingSize>& ring, std::int32_t counter,
                      const BlockFeatureRow& features) {
    const std::int32_t m = std::min(counter, kTransientRingSize);
    if (m < 3) return 0.0f;
    float sum = 0.0f;
    for (std::int32_t i = 0; i < m; ++i) sum += ring[static_cast<std::size_t>(i)];
    const float mean = sum / static_cast<float>(m);
    float recentSum = 0.0f;
    for (std::int32_t back = 1; back <= 3; ++back) {
        const std::int32_t slot = ((counter - back) % kTransientRingSize + kTransientRingSize) % kTransientRingSize;
        recentSum += ring[static_cast<std::size_t>(slot)];
    }
    const float recent = recentSum / 3.0f;
    float prob = 0.0f;
    if (mean > 0.0001f && recent / mean > 2.0f) prob = clampf((recent / mean - 2.0f) / 3.0f, 0.0f, 1.0f);
    const float change = std::fabs(features[1]);
    if (features[5] > 0.5f && change > 0.05f) prob = std::max(prob, 10.0f * change * features[5]);
    if (features[9] > 0.1f) prob = std::max(prob, 3.0f * features[9]);
    return clampf(prob, 0.0f, 1.0f);
}

// ---- built-in weights and loading ----

void defaultGainPredictorWeights(GruMlpModel& model) { buildDefault(model, 32, 10, 32, 16, 3, 2); }
// The arguments are hidden size, history rows, the three dense row counts and head outputs. The
// classifier has two dense layers ending in four rows, one per content probability.
void defaultClassifierWeights(GruMlpModel& model) { buildDefault(model, 24, 5, 16, 4, 0, 4); }
// The transient detector uses a single head output, read as one logit.
void defaultTransientWeights(GruMlpModel& model) { buildDefault(model, 16, 8, 8, 2, 0, 1); }

// Tensor names are the prefix followed by the suffix, for example "gru.W_z"; shapesValid judges
// whatever comes back.
GruLayer loadGruLayer(const ModelFile& file, std::string_view prefix) {
    auto name = [&](const char* suffix) { return std::string(prefix) + suffix; };
    GruLayer g;
    g.W_z = file.matrix(name(".W_z"));
    g.U_z = file.matrix(name(".U_z"));
    g.b_z = file.vector(name(".b_z"));
    g.W_r = file.matrix(name(".W_r"));
    g.U_r = file.matrix(name(".U_r"));
    g.b_r = file.vector(name(".b_r"));
    g.W_n = file.matrix(name(".W_n"));
    g.U_n = file.matrix(name(".U_n"));
    g.b_n = file.vector(name(".b_n"));
    return g;
}

// Every GRU tensor must match the fixed hidden size and feature width, and each dense layer must
// take the previous layer's row count as its width. The last layer needs at least headOutputs
// rows. fc3 is checked only when denseLayers is 3.
bool GruMlpModel::shapesValid() const {
    const std::int32_t h = hiddenSize;
    if (h <= 0 || static_cast<std::int32_t>(hidden.size()) != h) return false;
    const GruLayer& g = gru;
    if (!matrixIs(g.W_z, h, kBlockFeatureCount) || !matrixIs(g.W_r, h, kBlockFeatureCount) ||
        !matrixIs(g.W_n, h, kBlockFeatureCount))
        return false;
    if (!matrixIs(g.U_z, h, h) || !matrixIs(g.U_r, h, h) || !matrixIs(g.U_n, h, h)) return false;
    if (!vectorIs(g.b_z, h) || !vectorIs(g.b_r, h) || !vectorIs(g.b_n, h)) return false;
    if (!denseFits(fc1, fc1Bias, h) || !denseFits(fc2, fc2Bias, fc1.rows)) return false;
    const Matrix* last = &fc2;
    if (denseLayers == 3) {
        if (!denseFits(fc3, fc3Bias, fc2.rows)) return false;
        last = &fc3;
    } else if (denseLayers != 2) {
        return false;
    }
    return last->rows >= headOutputs;
}

// projections_ holds one 3*padded block per history slot, and projectedPush_ marks each block with
// the push that filled it. Tags start at 1, so the zeroed marks force every block to be
// recomputed. fc3 is packed even when unused. denseWidth_ is the widest layer, so either half of
// scratchDense_ can take any layer's output.
void GruMlpModel::prepareScratch() {
    packedGru_.pack(gru);
    packedFc_[0].pack(fc1, &fc1Bias);
    packedFc_[1].pack(fc2, &fc2Bias);
    packedFc_[2].pack(fc3, &fc3Bias);
    const auto padded = static_cast<std::size_t>(4 * ((std::max(hiddenSize, 0) + 3) / 4));
    projections_.assign(3 * padded * static_cast<std::size_t>(history.capacity), 0.0f);
    projectedPush_.assign(static_cast<std::size_t>(history.capacity), 0);
    scratchGate_.assign(3 * padded, 0.0f);
    state_.assign(2 * padded, 0.0f);
    denseWidth_ = std::max({packedFc_[0].paddedRows(), packedFc_[1].paddedRows(),
                            denseLayers == 3 ? packedFc_[2].paddedRows() : 0});
    scratchDense_.assign(static_cast<std::size_t>(2 * denseWidth_), 0.0f);
}

// The copy keeps the current hiddenSize and denseLayers, so a file must match the built shape; any
// tensor the file lacks keeps its current value. Only the GRU tensors set loaded, and fc3 is read
// only for a three-layer model. A valid file with dense tensors alone is taken, but then returns
// false if no GRU was ever loaded. Neither hidden nor the history is cleared.
bool GruMlpModel::bind(const ModelFile& file) {
    if (!file.loaded) return false;

    // Bind into a copy and take it only when the whole model still fits
    // together: a file with a missing tensor or a wrong shape is not used.
    GruMlpModel candidate = *this;
    if (file.contains("gru.W_z")) {
        candidate.gru = loadGruLayer(file, "gru");
        candidate.loaded = true;
    }
    if (file.contains("fc1.weight")) {
        candidate.fc1 = file.matrix("fc1.weight");
        candidate.fc1Bias = file.vector("fc1.bias");
    }
    if (file.contains("fc2.weight")) {
        candidate.fc2 = file.matrix("fc2.weight");
        candidate.fc2Bias = file.vector("fc2.bias");
    }
    if (denseLayers == 3 && file.contains("fc3.weight")) {
        candidate.fc3 = file.matrix("fc3.weight");
        candidate.fc3Bias = file.vector("fc3.bias");
    }
    if (!candidate.shapesValid()) return false;

    gru = std::move(candidate.gru);
    fc1 = std::move(candidate.fc1);
    fc2 = std::move(candidate.fc2);
    fc3 = std::move(candidate.fc3);
    fc1Bias = std::move(candidate.fc1Bias);
    fc2Bias = std::move(candidate.fc2Bias);
    fc3Bias = std::move(candidate.fc3Bias);
    loaded = candidate.loaded;
    prepareScratch();
    return loaded;
}

// All three loaders share bind; the shape the model was built with decides which file fits.
bool GruMlpModel::loadGainPredictor(const std::string& path) { return bind(readModelFile(path)); }
bool GruMlpModel::loadClassifier(const std::string& path) { return bind(readModelFile(path)); }
bool GruMlpModel::loadTransientDetector(const std::string& path) { return bind(readModelFile(path)); }

// ---- running ----

BlockFeatureRow GruMlpModel::takeBlock(const float* samples, std::int32_t n) {
    return takeBlock(blockShape(samples, n));
}

// An empty block gives an all-zero row, which also resets prevRms and prevRmsChange to zero.
BlockFeatureRow GruMlpModel::takeBlock(const BlockShape& shape) {
    const BlockFeatureRow f = blockFeatures(shape, prevRms, prevRmsChange);
    prevRms = f[0];
    prevRmsChange = f[1];
    history.push(f);
    return f;
}

// Starts from the stored hidden state, steps through every history row from oldest to newest while
// swapping the h and next buffers, then stores the result back into hidden. Row i carries absolute
// push number first + i + 1: with capacity 10 after 25 pushes, first is 15 and row 0 carries tag
// 16. A slot is projected only when its tag differs, so each new block adds one projection. The
// returned pointer into scratchDense_ lasts until the next run.
const float* GruMlpModel::runNetwork() {
    const std::int32_t padded = packedGru_.padded();
    float* h = state_.data();
    float* next = h + padded;
    std::fill(h, next, 0.0f);
    std::copy(hidden.begin(), hidden.end(), h);
    const std::uint64_t first = history.pushCount - static_cast<std::uint64_t>(history.rowCount);
    for (std::int32_t i = 0; i < history.rowCount; ++i) {
        // The input side of a row is the same on every run: worked out once,
        // when the row first takes part.
        const std::int32_t slot = (history.capacity + history.writePosition + i - history.rowCount) % history.capacity;
        float* projection = projections_.data() + static_cast<std::size_t>(slot) * 3 * static_cast<std::size_t>(padded);
        const std::uint64_t tag = first + static_cast<std::uint64_t>(i) + 1;
        if (projectedPush_[static_cast<std::size_t>(slot)] != tag) {
            packedGru_.project(history.row(i), projection);
            projectedPush_[static_cast<std::size_t>(slot)] = tag;
        }
        packedGru_.step(projection, h, next, scratchGate_.data());
        std::swap(h, next);
    }
    std::copy_n(h, hidden.size(), hidden.begin());
    float* a = scratchDense_.data();
    float* b = a + denseWidth_;
    packedFc_[0].apply(hidden.data(), a);
    // Padding lanes are zero before GELU and stay zero after it, and the next layer reads only its
    // own column count.
    geluInPlace(a, packedFc_[0].paddedRows());
    packedFc_[1].apply(a, b);
    if (denseLayers != 3) return b;
    geluInPlace(b, packedFc_[1].paddedRows());
    packedFc_[2].apply(b, a);
    return a;
}

// The smoothed probabilities restart from an even 0.25 across the four classes. pushCount is kept,
// so old projection tags cannot match new rows.
void GruMlpModel::resetState() {
    hidden.assign(static_cast<std::size_t>(std::max(hiddenSize, 0)), 0.0f);
    history.clear();
    prevRms = 0.0f;
    prevRmsChange = 0.0f;
    smoothed.fill(0.25f);
    rmsRing.fill(0.0f);
    rmsCounter = 0;
}

// Classes 1 to 3 map to fixed ceilings; class 4 and any other value give 0 dB.
float classGainCeilingDb(std::int32_t contentClass) {
    switch (contentClass) {
    case 1: return 15.0f;
    case 2: return 8.0f;
    case 3: return 6.0f;
    default: return 0.0f;
    }
}

bool classBoostAllowed(std::int32_t contentClass) { return contentClass >= 1 && contentClass <= 3; }

ClassifierResult GruMlpModel::classifyContent(const float* samples, std::int32_t n) {
    return classifyContent(blockShape(samples, n));
}

// The network needs three history rows and loaded weights. Its softmax subtracts the largest
// output so expApprox never overflows, and normalizes over all fc2.rows outputs while only the
// first four are kept. Without a network, a block with rms below 0.002 gives fixed probabilities.
// Otherwise three heuristic scores share the mass, class 4 keeps a 0.01 floor, and the result is
// renormalized.
ClassifierResult GruMlpModel::classifyContent(const BlockShape& shape) {
    const BlockFeatureRow f = takeBlock(shape);
    std::array<float, kContentClassCount> p{};
    if (history.rowCount >= 3 && loaded) {
        const float* o = runNetwork();
        const std::int32_t count = fc2.rows;
        float largest = o[0];
        for (std::int32_t i = 1; i < count; ++i) largest = std::max(largest, o[i]);
        float sum = 0.0f;
        for (std::int32_t i = 0; i < count; ++i) sum += expApprox(o[i] - largest);
        for (std::int32_t k = 0; k < kContentClassCount; ++k) p[static_cast<std::size_t>(k)] = expApprox(o[k] - largest) / sum;
    } else if (f[0] < 0.002f) {
        p = {0.05f, 0.03f, 0.02f, 0.90f};
    } else {
        const float a = std::fabs(f[1]);
        const float s1 = 0.3f * (1.0f - 5.0f * std::fabs(f[6] - 0.15f)) + 0.4f * f[10] +
                         0.3f * (1.0f - std::min(1.0f, 20.0f * a));
        const float s2 = 0.3f * std::min(1.0f, 10.0f * f[0]) + 0.3f * (1.0f - f[5]) + 0.2f * f[7] +
                         0.2f * (1.0f - f[10]);
        const float s3 = 0.3f * std::min(1.0f, 5.0f * f[4]) + 0.3f * f[5] + 0.2f * std::min(1.0f, 10.0f * a) +
                         0.2f * f[9];
        const float t = s1 + s2 + s3 + 0.01f;
        // A zero sum would divide into infinities that stay in the smoothing
        // for good; its shares count as the floor instead.
        auto share = [t](float s) { return t != 0.0f ? std::max(0.01f, s / t) : 0.01f; };
        p = {share(s1), share(s2), share(s3), 0.01f};
        const float norm = p[0] + p[1] + p[2] + 0.01f;
        for (float& v : p) v /= norm;
    }
    ClassifierResult result;
    for (std::size_t k = 0; k < p.size(); ++k) {
        // A one-pole smoother across blocks: from 0.25 with p = 1, one block gives 0.85*0.25 +
        // 0.15 = 0.3625.
        smoothed[k] = 0.85f * smoothed[k] + 0.15f * p[k];
        result.probabilities[k] = smoothed[k];
    }
    const auto& q = result.probabilities;
    // Index k maps to class k + 1, and a tie goes to the lower class since only a strictly larger
    // value wins.
    float best = std::max(q[0], 0.0f);
    std::int32_t cls = 1;
    if (q[1] > best) {
        best = q[1];
        cls = 2;
    }
    if (q[2] > best) {
        best = q[2];
        cls = 3;
    }
    if (q[3] > best) {
        best = q[3];
        cls = 4;
    }
    result.contentClass = cls;
    result.confidence = best;
    result.gainCeilingDb = classGainCeilingDb(cls);
    result.boostAllowed = classBoostAllowed(cls);
    return result;
}

TransientResult GruMlpModel::detectTransient(const float* samples, std::int32_t n) {
    return detectTransient(blockShape(samples, n));
}

TransientResult GruMlpModel::detectTransient(const BlockShape& shape) {
    const BlockFeatureRow f = takeBlock(shape);
    // The ring keeps each block's rms for the statistical fallback.
    rmsRing[static_cast<std::size_t>(rmsCounter % kTransientRingSize)] = f[0];
    ++rmsCounter;
    // The counter only matters modulo the ring size and whether the ring is
    // full; fold it back before it could overflow on a stream that runs for
    // months.
    if (rmsCounter >= (1 << 30)) rmsCounter = kTransientRingSize + rmsCounter % kTransientRingSize;
    float probability;
    if (history.rowCount >= 3 && loaded) {
        const float* o = runNetwork();
        // The first network output is read as a logit.
        probability = sigmoid(clampf(o[0], -20.0f, 20.0f));
    } else {
        probability = onsetStatistics(rmsRing, rmsCounter, f);
    }
    TransientResult result;
    result.probability = probability;
    // The flag needs a probability above 0.6. Strength reaches 1 from a probability of 2/3; for
    // example, 0.4 gives 0.6.
    result.flag = probability > 0.6f;
    result.strength = clampf(1.5f * probability, 0.0f, 1.0f);
    return result;
}

}  // namespace Sonvari
