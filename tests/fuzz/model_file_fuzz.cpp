// Model files come from outside the program and are read inside the audio
// service: any bytes must parse without fault, and a file that a model
// accepts must run through that model's step without fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/ai_analyzer.h"
#include "dsp/model_file.h"

namespace {

const std::vector<float>& block() {
    static const std::vector<float> b = [] {
        std::vector<float> v(256);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 200) / 1000.0f - 0.1f;
        return v;
    }();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Sonvari::ModelFile file = Sonvari::parseModelBytes(data, size);
    if (!file.loaded) return 0;
    for (const auto& [name, tensor] : file.tensors) {
        (void)file.matrix(name);
        (void)file.vector(name);
    }
    const auto& b = block();
    const auto n = static_cast<std::int32_t>(b.size());

    Sonvari::GruMlpModel classifier;
    Sonvari::defaultClassifierWeights(classifier);
    classifier.bind(file);
    Sonvari::GruMlpModel transient;
    Sonvari::defaultTransientWeights(transient);
    transient.bind(file);
    Sonvari::AiAnalyzer ai{Sonvari::UserPreferences(std::nullopt)};
    ai.gainPredictor.bind(file);
    ai.classifier = classifier;
    ai.transientDetector = transient;
    ai.loadModels("");
    for (int i = 0; i < 4; ++i) (void)ai.analyze(b.data(), n, -30.0f, -14.0f);

    Sonvari::ConformerModel film;
    film.bind(file);
    return 0;
}
