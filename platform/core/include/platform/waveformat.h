#pragma once
// Wave format records with Windows' byte layout (packed: WAVEFORMATEX is 18
// bytes, WAVEFORMATEXTENSIBLE 40) and the sub-format ids of PCM and float
// audio. Shared by the audio system (mix formats, stream formats) and the
// audio processing object interfaces (media types).
#include <cstddef>
#include <optional>

#include "platform/guid.h"
#include "platform/wintypes.h"

constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;  // bytes of extra information after this record
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX keeps Windows' packed layout");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE keeps Windows' packed layout");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

using PWAVEFORMATEX = WAVEFORMATEX*;
using LPWAVEFORMATEX = WAVEFORMATEX*;

// cbSize of an extensible record: the bytes after WAVEFORMATEX.
constexpr WORD kWaveFormatExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// Sub-formats {0000000X-0000-0010-8000-00AA00389B71}.
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT{
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Speaker positions of dwChannelMask.
constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;
constexpr DWORD SPEAKER_FRONT_CENTER = 0x4;
constexpr DWORD SPEAKER_LOW_FREQUENCY = 0x8;
constexpr DWORD SPEAKER_BACK_LEFT = 0x10;
constexpr DWORD SPEAKER_BACK_RIGHT = 0x20;
constexpr DWORD SPEAKER_FRONT_LEFT_OF_CENTER = 0x40;
constexpr DWORD SPEAKER_FRONT_RIGHT_OF_CENTER = 0x80;
constexpr DWORD SPEAKER_BACK_CENTER = 0x100;
constexpr DWORD SPEAKER_SIDE_LEFT = 0x200;
constexpr DWORD SPEAKER_SIDE_RIGHT = 0x400;
constexpr DWORD SPEAKER_TOP_CENTER = 0x800;

constexpr DWORD KSAUDIO_SPEAKER_MONO = SPEAKER_FRONT_CENTER;
constexpr DWORD KSAUDIO_SPEAKER_STEREO = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
constexpr DWORD KSAUDIO_SPEAKER_QUAD =
    SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
constexpr DWORD KSAUDIO_SPEAKER_5POINT1 = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
                                          SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
constexpr DWORD KSAUDIO_SPEAKER_5POINT1_SURROUND = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT |
                                                   SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY |
                                                   SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
constexpr DWORD KSAUDIO_SPEAKER_7POINT1_SURROUND = KSAUDIO_SPEAKER_5POINT1 | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;

namespace sv::wave {

// The mask Windows gives a plain channel count (what a mixer assumes when a
// format carries none).
constexpr DWORD defaultChannelMask(WORD channels) noexcept {
    switch (channels) {
    case 1: return KSAUDIO_SPEAKER_MONO;
    case 2: return KSAUDIO_SPEAKER_STEREO;
    case 4: return KSAUDIO_SPEAKER_QUAD;
    case 6: return KSAUDIO_SPEAKER_5POINT1;
    case 8: return KSAUDIO_SPEAKER_7POINT1_SURROUND;
    default: return channels >= 32 ? 0xFFFFFFFFu : ((1u << channels) - 1u);
    }
}

// An extensible record; validBits 0 means "all of the container".
inline WAVEFORMATEXTENSIBLE extensible(const GUID& subFormat, DWORD sampleRate, WORD channels, WORD bitsPerSample,
                                       WORD validBits = 0, DWORD channelMask = 0) noexcept {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = sampleRate;
    f.Format.wBitsPerSample = bitsPerSample;
    f.Format.nBlockAlign = static_cast<WORD>(channels * (bitsPerSample / 8));
    f.Format.nAvgBytesPerSec = sampleRate * f.Format.nBlockAlign;
    f.Format.cbSize = kWaveFormatExtensibleExtra;
    f.Samples.wValidBitsPerSample = validBits ? validBits : bitsPerSample;
    f.dwChannelMask = channelMask ? channelMask : defaultChannelMask(channels);
    f.SubFormat = subFormat;
    return f;
}

// Interleaved 32-bit float, the shared-mode mix format of the audio engine.
inline WAVEFORMATEXTENSIBLE extensibleFloat(DWORD sampleRate, WORD channels, DWORD channelMask = 0) noexcept {
    return extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, sampleRate, channels, 32, 32, channelMask);
}

inline WAVEFORMATEXTENSIBLE extensiblePcm(DWORD sampleRate, WORD channels, WORD bitsPerSample, WORD validBits = 0,
                                          DWORD channelMask = 0) noexcept {
    return extensible(KSDATAFORMAT_SUBTYPE_PCM, sampleRate, channels, bitsPerSample, validBits, channelMask);
}

// A plain (non-extensible) record with the given tag.
inline WAVEFORMATEX simple(WORD formatTag, DWORD sampleRate, WORD channels, WORD bitsPerSample) noexcept {
    WAVEFORMATEX f{};
    f.wFormatTag = formatTag;
    f.nChannels = channels;
    f.nSamplesPerSec = sampleRate;
    f.wBitsPerSample = bitsPerSample;
    f.nBlockAlign = static_cast<WORD>(channels * (bitsPerSample / 8));
    f.nAvgBytesPerSec = sampleRate * f.nBlockAlign;
    f.cbSize = 0;
    return f;
}

// Bytes the record occupies, extra information included.
inline std::size_t formatSize(const WAVEFORMATEX* f) noexcept {
    return f ? sizeof(WAVEFORMATEX) + f->cbSize : 0;
}

// True when the record is extensible and long enough to be read as such.
inline bool isExtensible(const WAVEFORMATEX* f) noexcept {
    return f && f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= kWaveFormatExtensibleExtra;
}

// The sub-format a record stands for: its SubFormat when extensible, the PCM or
// float id for those plain tags, nothing otherwise.
inline std::optional<GUID> subFormatOf(const WAVEFORMATEX* f) noexcept {
    if (!f) return std::nullopt;
    if (isExtensible(f)) return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->SubFormat;
    if (f->wFormatTag == WAVE_FORMAT_PCM) return KSDATAFORMAT_SUBTYPE_PCM;
    if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return std::nullopt;
}

inline bool isFloat32(const WAVEFORMATEX* f) noexcept {
    auto sub = subFormatOf(f);
    return sub && *sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && f->wBitsPerSample == 32;
}

// The channel mask of a record: its own when extensible, else the default for
// its channel count.
inline DWORD channelMaskOf(const WAVEFORMATEX* f) noexcept {
    if (!f) return 0;
    if (isExtensible(f)) return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->dwChannelMask;
    return defaultChannelMask(f->nChannels);
}

// Valid bits per sample: the extensible field when present, else the container.
inline WORD validBitsOf(const WAVEFORMATEX* f) noexcept {
    if (!f) return 0;
    if (isExtensible(f)) {
        WORD v = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->Samples.wValidBitsPerSample;
        return v ? v : f->wBitsPerSample;
    }
    return f->wBitsPerSample;
}

}  // namespace sv::wave
