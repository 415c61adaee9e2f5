#pragma once
// Model files (".svmodel"): a 16-byte header and a flat list of named float
// tensors. The files come from outside the program and are read inside the
// audio service, so the reader trusts no size it finds in them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Sonvari {

// A row-major matrix as the models hold it.
struct Matrix {
    std::vector<float> values;
    std::int32_t rows = 0;
    std::int32_t cols = 0;

    bool empty() const { return rows == 0 && cols == 0 && values.empty(); }
};

struct ModelTensor {
    std::string name;
    std::vector<std::int32_t> shape;
    std::vector<float> values;
};

// Limits the reader enforces on every file.
inline constexpr std::uint32_t kModelMaxTensorCount = 10000;
inline constexpr std::uint32_t kModelMaxNameLength = 256;
inline constexpr std::uint32_t kModelMaxRank = 8;
inline constexpr std::int64_t kModelMaxElements = 13107200;
// Header words at or below this value are read as a model kind.
inline constexpr std::uint32_t kModelKindLimit = 512;

struct ModelFile {
    std::uint32_t version = 0;
    std::int32_t kind = 99;
    std::map<std::string, ModelTensor, std::less<>> tensors;
    bool loaded = false;

    bool contains(std::string_view name) const;
    // The tensor as a matrix when it has exactly two dimensions, else 0 x 0.
    Matrix matrix(std::string_view name) const;
    // The tensor's values, flat; empty when it is missing.
    std::vector<float> vector(std::string_view name) const;
};

// Reads a whole model file; `loaded` tells whether it was accepted.
ModelFile readModelFile(const std::string& path);
// The same rules over bytes already in memory.
ModelFile parseModelBytes(const void* data, std::size_t size);

}  // namespace Sonvari
