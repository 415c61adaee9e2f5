/*
 * Binds a film predictor's weights from a parsed model file. bind checks the file and builds a
 * complete new model in a local. Only at the end does it move that model into *this, so a rejected
 * file leaves the current weights untouched. Tensors are found by fixed names, and each block's
 * tensors by a name prefixed with the block index.
 */
#include "dsp/conformer_model.h"

#include <utility>

namespace Sonvari {

bool ConformerModel::load(const std::string& path) { return bind(readModelFile(path)); }

bool ConformerModel::bind(const ModelFile& file) {
    if (!file.loaded || file.tensors.empty()) return false;
    std::int64_t total = 0;
    for (const auto& [name, tensor] : file.tensors) total += static_cast<std::int64_t>(tensor.values.size());
    // The sum over all tensors must exceed the minimum: 99999 elements is rejected and 100000 is
    // accepted.
    if (total <= kConformerMinElements) return false;
    if (!file.contains("input_proj.weight")) return false;

    // Optional tensors that the file lacks come out empty in the new model; they are not carried
    // over from the old one.
    ConformerModel m;
    m.totalElements = total;
    m.inputProjWeight = file.matrix("input_proj.weight");
    m.inputProjBias = file.vector("input_proj.bias");
    if (file.contains("input_norm.weight")) {
        m.inputNormWeight = file.vector("input_norm.weight");
        m.inputNormBias = file.vector("input_norm.bias");
    }
    if (file.contains("pos_embed")) m.posEmbed = file.vector("pos_embed");

    // For example, blockName(2, "ff1_norm.weight") gives "blocks.2.ff1_norm.weight".
    auto blockName = [](std::int32_t i, const char* field) {
        return "blocks." + std::to_string(i) + "." + field;
    };
    // Blocks are counted upward from 0 for as long as each one has ff1_norm.weight. A file with
    // blocks 0, 1 and 3 therefore yields two blocks, and no more than 20 are ever taken.
    std::int32_t count = 0;
    while (count < kConformerMaxBlocks && file.contains(blockName(count, "ff1_norm.weight"))) ++count;
    m.blocks.resize(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        ConformerBlock& b = m.blocks[static_cast<std::size_t>(i)];
        auto vec = [&](const char* field) { return file.vector(blockName(i, field)); };
        auto mat = [&](const char* field) { return file.matrix(blockName(i, field)); };
        b.ff1NormWeight = vec("ff1_norm.weight");
        b.ff1NormBias = vec("ff1_norm.bias");
        b.ff1_0Weight = mat("ff1.0.weight");
        b.ff1_0Bias = vec("ff1.0.bias");
        b.ff1_3Weight = mat("ff1.3.weight");
        b.ff1_3Bias = vec("ff1.3.bias");
        b.attnNormWeight = vec("attn_norm.weight");
        b.attnNormBias = vec("attn_norm.bias");
        b.attnInProjWeight = mat("attn.in_proj_weight");
        b.attnInProjBias = vec("attn.in_proj_bias");
        b.attnOutProjWeight = mat("attn.out_proj.weight");
        b.attnOutProjBias = vec("attn.out_proj.bias");
        b.convNormWeight = vec("conv_norm.weight");
        b.convNormBias = vec("conv_norm.bias");
        b.conv0Weight = mat("conv.0.weight");
        b.conv0Bias = vec("conv.0.bias");
        // conv.2.weight is bound as a flat vector, unlike the conv.0 and conv.4 weights, which are
        // matrices.
        b.conv2Weight = vec("conv.2.weight");
        b.conv2Bias = vec("conv.2.bias");
        b.conv4Weight = mat("conv.4.weight");
        b.conv4Bias = vec("conv.4.bias");
        b.ff2NormWeight = vec("ff2_norm.weight");
        b.ff2NormBias = vec("ff2_norm.bias");
        b.ff2_0Weight = mat("ff2.0.weight");
        b.ff2_0Bias = vec("ff2.0.bias");
        b.ff2_3Weight = mat("ff2.3.weight");
        b.ff2_3Bias = vec("ff2.3.bias");
    }
    m.blockCount = count;
    if (file.contains("output_proj.weight")) m.outputProjWeight = file.vector("output_proj.weight");
    if (file.contains("output_proj.bias")) m.outputProjBias = file.vector("output_proj.bias");
    if (file.contains("final_norm.weight")) {
        m.finalNormWeight = file.vector("final_norm.weight");
        m.finalNormBias = file.vector("final_norm.bias");
    }
    // The flag is set before the move so that it travels with the weights.
    m.loaded = true;
    *this = std::move(m);
    return true;
}

}  // namespace Sonvari
