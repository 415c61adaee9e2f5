/*
 * Reads model files, from disk or from memory, into a name-keyed map of float tensors. Both
 * sources offer the same size, remaining and read calls, so one parse template serves both and
 * applies the same limits. Each size is checked against the bytes left before any tensor storage
 * is made. On a rejected header or entry, parse returns what it has so far with loaded still
 * false, which is the only failure signal callers get.
 */
#include "dsp/model_file.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Sonvari {

namespace {

// Little-endian whatever the host order: bytes 01 02 00 00 give 0x201, that is 513.
std::uint32_t decodeU32(const unsigned char* b) {
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Bytes from memory.
class MemorySource {
public:
    // A null pointer is read as an empty source whatever size is passed, so it fails the 16-byte
    // header check.
    MemorySource(const void* data, std::size_t size)
        : data_(static_cast<const unsigned char*>(data)), size_(data ? size : 0) {}
    std::uint64_t size() const { return size_; }
    std::uint64_t remaining() const { return size_ - pos_; }
    bool read(void* dst, std::size_t n) {
        if (n > remaining()) return false;
        if (n > 0) std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
        return true;
    }

private:
    const unsigned char* data_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

// Bytes from an open file; the size is taken once, at the start.
class FileSource {
public:
    // If seeking or telling fails, the size stays 0, which parse rejects as too short. The stream
    // is left at its start for the header read.
    explicit FileSource(std::FILE* f) : f_(f) {
        if (std::fseek(f_, 0, SEEK_END) == 0) {
            long end = std::ftell(f_);
            if (end >= 0) size_ = static_cast<std::uint64_t>(end);
        }
        if (std::fseek(f_, 0, SEEK_SET) != 0) size_ = 0;
    }
    std::uint64_t size() const { return size_; }
    // Clamped at 0 so that pos_ running past the size measured at construction never wraps the
    // unsigned difference.
    std::uint64_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }
    bool read(void* dst, std::size_t n) {
        if (n == 0) return true;
        std::size_t got = std::fread(dst, 1, n, f_);
        pos_ += got;
        return got == n;
    }

private:
    std::FILE* f_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
};

template <class Source>
bool readU32(Source& src, std::uint32_t& out) {
    unsigned char b[4];
    if (!src.read(b, 4)) return false;
    out = decodeU32(b);
    return true;
}

template <class Source>
ModelFile parse(Source& src) {
    ModelFile file;
    if (src.size() < 16) return file;

    unsigned char header[16];
    if (!src.read(header, sizeof header)) return file;
    if (std::memcmp(header, "SVAI", 4) != 0 && std::memcmp(header, "SVML", 4) != 0) return file;
    const std::uint32_t version = decodeU32(header + 4);
    const std::uint32_t wordA = decodeU32(header + 8);
    const std::uint32_t wordB = decodeU32(header + 12);
    std::uint32_t count = 0;
    std::int32_t kind = 99;
    // There are three header layouts. A first word above 512 is the tensor count (at most 10000)
    // and kind stays 99. A second word above 512 makes the first word the count, which is then at
    // most 512. Otherwise the first word is the kind and the second the count. For example, words
    // 3 and 5 give kind 3 and five tensors, and words 600 and 0 give 600 tensors of kind 99.
    if (wordA > kModelKindLimit) {
        if (wordA > kModelMaxTensorCount) return file;
        count = wordA;
    } else if (wordB > kModelKindLimit) {
        count = wordA;
    } else {
        kind = static_cast<std::int32_t>(wordA);
        count = wordB;
    }
    file.version = version;
    file.kind = kind;

    // Each entry is a name length, the name bytes, a rank, rank dimensions, then that many
    // little-endian floats. A later entry with the same name replaces the earlier one.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t nameLength = 0;
        if (!readU32(src, nameLength)) return file;
        // A name of 1 to 256 bytes fits the stack buffer. It is not terminated, so it is copied by
        // length below.
        if (nameLength < 1 || nameLength > kModelMaxNameLength) return file;
        char name[kModelMaxNameLength];
        if (!src.read(name, nameLength)) return file;

        std::uint32_t rank = 0;
        if (!readU32(src, rank)) return file;
        if (rank > kModelMaxRank) return file;
        std::int32_t dims[kModelMaxRank] = {};
        // Rank 0 is accepted and yields one element with an empty shape.
        std::int64_t elements = 1;
        for (std::uint32_t d = 0; d < rank; ++d) {
            std::uint32_t raw = 0;
            if (!readU32(src, raw)) return file;
            const auto dim = static_cast<std::int32_t>(raw);
            if (dim < 1 || dim > kModelMaxElements) return file;
            dims[d] = dim;
            elements *= dim;  // both factors are at most 13,107,200: no overflow in 64 bits
            if (elements > kModelMaxElements) return file;
        }
        const std::uint64_t valueBytes = static_cast<std::uint64_t>(elements) * 4u;
        // Checked before the resize, so a stated size never makes the reader allocate more than
        // the bytes actually left. For example, a 1000 x 1000 tensor needs 4,000,000 bytes
        // remaining.
        if (src.remaining() < valueBytes) return file;

        ModelTensor tensor;
        tensor.name.assign(name, nameLength);
        tensor.shape.assign(dims, dims + rank);
        tensor.values.resize(static_cast<std::size_t>(elements));
        if (!src.read(tensor.values.data(), static_cast<std::size_t>(valueBytes))) return file;
        // The values were copied as stored: little-endian IEEE singles. Decode
        // them portably where the host byte order differs.
        if constexpr (std::endian::native != std::endian::little) {
            for (float& v : tensor.values) {
                unsigned char b[4];
                std::memcpy(b, &v, 4);
                const std::uint32_t bits = decodeU32(b);
                std::memcpy(&v, &bits, 4);
            }
        }
        std::string key = tensor.name;
        file.tensors.insert_or_assign(std::move(key), std::move(tensor));
    }
    file.loaded = true;
    return file;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

}  // namespace

// std::less<> on the map lets a string_view be looked up without building a std::string.
bool ModelFile::contains(std::string_view name) const { return tensors.find(name) != tensors.end(); }

Matrix ModelFile::matrix(std::string_view name) const {
    Matrix m;
    auto it = tensors.find(name);
    if (it == tensors.end() || it->second.shape.size() != 2) return m;
    m.rows = it->second.shape[0];
    m.cols = it->second.shape[1];
    m.values = it->second.values;
    return m;
}

std::vector<float> ModelFile::vector(std::string_view name) const {
    auto it = tensors.find(name);
    if (it == tensors.end()) return {};
    return it->second.values;
}

ModelFile readModelFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return ModelFile{};
    FileSource src(f.get());
    return parse(src);
}

ModelFile parseModelBytes(const void* data, std::size_t size) {
    MemorySource src(data, size);
    return parse(src);
}

}  // namespace Sonvari
