#pragma once
// Builds model files byte by byte for the tests: header words and tensor
// records exactly as they lie on disk, with ways to break any of them.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace svtest {

class ModelWriter {
public:
    explicit ModelWriter(const char magic[4] = "SVAI") { bytes_.assign(magic, magic + 4); }

    ModelWriter& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    ModelWriter& f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    ModelWriter& raw(const std::string& s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    // version, word A, word B
    ModelWriter& header(std::uint32_t wordA, std::uint32_t wordB, std::uint32_t version = 1) {
        return u32(version).u32(wordA).u32(wordB);
    }
    // A complete record; values are repeated or cut to fit the shape.
    ModelWriter& tensor(const std::string& name, const std::vector<std::int32_t>& shape,
                        const std::vector<float>& values) {
        u32(static_cast<std::uint32_t>(name.size())).raw(name).u32(static_cast<std::uint32_t>(shape.size()));
        std::int64_t n = 1;
        for (std::int32_t d : shape) {
            u32(static_cast<std::uint32_t>(d));
            n *= d;
        }
        for (std::int64_t i = 0; i < n; ++i)
            f32(values.empty() ? 0.0f : values[static_cast<std::size_t>(i % static_cast<std::int64_t>(values.size()))]);
        return *this;
    }
    // A tensor filled with one value.
    ModelWriter& filled(const std::string& name, const std::vector<std::int32_t>& shape, float value) {
        return tensor(name, shape, {value});
    }
    ModelWriter& cut(std::size_t n) {
        bytes_.resize(bytes_.size() > n ? bytes_.size() - n : 0);
        return *this;
    }

    const std::string& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

    void save(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    }

private:
    std::string bytes_;
};

// The tensors of one recurrent model: a GRU layer of hidden size h over the
// 11 block features and dense layers of the given row counts.
struct GruModelSpec {
    std::int32_t hidden = 16;
    std::vector<std::int32_t> denseRows;  // rows of fc1, fc2[, fc3]
    float weight = 0.0f;                  // every weight
    std::vector<std::vector<float>> denseBias;  // per layer; empty = zeros
    bool withGru = true;
};

inline std::uint32_t tensorCount(const GruModelSpec& s) {
    return (s.withGru ? 9u : 0u) + 2u * static_cast<std::uint32_t>(s.denseRows.size());
}

inline void appendGruModel(ModelWriter& w, const GruModelSpec& s) {
    const std::int32_t h = s.hidden;
    if (s.withGru) {
        for (const char* gate : {"z", "r", "n"}) {
            w.filled(std::string("gru.W_") + gate, {h, 11}, s.weight);
            w.filled(std::string("gru.U_") + gate, {h, h}, s.weight);
            w.filled(std::string("gru.b_") + gate, {h}, 0.0f);
        }
    }
    std::int32_t inputs = h;
    for (std::size_t i = 0; i < s.denseRows.size(); ++i) {
        const std::string layer = "fc" + std::to_string(i + 1);
        const std::int32_t rows = s.denseRows[i];
        w.filled(layer + ".weight", {rows, inputs}, s.weight);
        if (i < s.denseBias.size() && !s.denseBias[i].empty())
            w.tensor(layer + ".bias", {rows}, s.denseBias[i]);
        else
            w.filled(layer + ".bias", {rows}, 0.0f);
        inputs = rows;
    }
}

inline ModelWriter gruModelFile(const GruModelSpec& s) {
    ModelWriter w;
    w.header(1, tensorCount(s));  // kind 1, then the count
    appendGruModel(w, s);
    return w;
}

}  // namespace svtest
