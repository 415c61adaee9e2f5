// The tour's sound files lie beside the program where anyone may replace
// them: any bytes, with any claimed file size, must give a length or -1
// without reading past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "windows/tour_audio/wav_duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's length, so that a read past it is caught.
    std::vector<unsigned char> head(data, data + size);
    (void)Sonvari::wavDurationFromHead(head.data(), head.size(), 0);
    (void)Sonvari::wavDurationFromHead(head.data(), head.size(), size);
    // The file system may report a size that differs from the bytes read.
    std::uint64_t claimed = 0;
    if (size >= 8) std::memcpy(&claimed, data + size - 8, 8);
    (void)Sonvari::wavDurationFromHead(head.data(), head.size(), claimed);
    return 0;
}
