#pragma once
// The film predictor's weights. They are bound from their model file and
// kept; no analysis step reads them yet.
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/model_file.h"

namespace Sonvari {

struct ConformerBlock {
    std::vector<float> ff1NormWeight, ff1NormBias;
    Matrix ff1_0Weight;
    std::vector<float> ff1_0Bias;
    Matrix ff1_3Weight;
    std::vector<float> ff1_3Bias;
    std::vector<float> attnNormWeight, attnNormBias;
    Matrix attnInProjWeight;
    std::vector<float> attnInProjBias;
    Matrix attnOutProjWeight;
    std::vector<float> attnOutProjBias;
    std::vector<float> convNormWeight, convNormBias;
    Matrix conv0Weight;
    std::vector<float> conv0Bias;
    std::vector<float> conv2Weight, conv2Bias;
    Matrix conv4Weight;
    std::vector<float> conv4Bias;
    std::vector<float> ff2NormWeight, ff2NormBias;
    Matrix ff2_0Weight;
    std::vector<float> ff2_0Bias;
    Matrix ff2_3Weight;
    std::vector<float> ff2_3Bias;
};

inline constexpr std::int32_t kConformerMaxBlocks = 20;
// A film predictor file must carry more elements than this in all.
inline constexpr std::int64_t kConformerMinElements = 99999;

class ConformerModel {
public:
    Matrix inputProjWeight;
    std::vector<float> inputProjBias;
    std::vector<float> inputNormWeight, inputNormBias;
    std::vector<float> posEmbed;
    std::vector<ConformerBlock> blocks;
    std::vector<float> outputProjWeight, outputProjBias;
    std::vector<float> finalNormWeight, finalNormBias;
    std::int32_t blockCount = 0;
    std::int64_t totalElements = 0;
    bool loaded = false;

    // Binds the weights of one file; on failure the model keeps what it had.
    bool load(const std::string& path);
    // The same binding from a file already read.
    bool bind(const ModelFile& file);
};

}  // namespace Sonvari
