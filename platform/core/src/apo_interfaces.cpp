// The media type the host's audio engine describes connection formats with.
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/apo_interfaces.h"
#include "platform/faults.h"

namespace {

// A record counts as uncompressed only when subFormatOf yields a sub-format and that sub-format is
// PCM or IEEE float. A record without one counts as compressed.
bool isUncompressed(const WAVEFORMATEX* f) {
    auto sub = sv::wave::subFormatOf(f);
    return sub && (*sub == KSDATAFORMAT_SUBTYPE_PCM || *sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

// Holds its own copy of the format bytes, and format() reads the record from the start of that
// buffer. CreateAudioMediaType copies exactly formatSize bytes, so every field the record claims
// lies inside the vector.
class AudioMediaType final : public sv::ComObject<IAudioMediaType> {
public:
    explicit AudioMediaType(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) override {
        if (!pfCompressed) return E_POINTER;
        *pfCompressed = isUncompressed(format()) ? FALSE : TRUE;
        return S_OK;
    }

    // Sets up to three flags (types, format data, user data). It returns S_OK only when all three
    // hold, and S_FALSE otherwise, with the flags still telling which parts matched. The type test
    // compares sub-formats when both records have one, and format tags otherwise.
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* other, DWORD* pdwFlags) override {
        if (!other || !pdwFlags) return E_POINTER;
        *pdwFlags = 0;
        const WAVEFORMATEX* a = format();
        const WAVEFORMATEX* b = other->GetAudioFormat();
        if (!b) return S_FALSE;
        auto subA = sv::wave::subFormatOf(a), subB = sv::wave::subFormatOf(b);
        const bool sameType = subA && subB ? *subA == *subB : a->wFormatTag == b->wFormatTag;
        if (sameType) *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;

        UNCOMPRESSEDAUDIOFORMAT ua{}, ub{};
        // Two uncompressed formats are compared field by field. A plain record and an extensible
        // one that describe the same PCM layout can therefore still match. Any other pair must be
        // byte-identical over its whole record.
        if (isUncompressed(a) && isUncompressed(b)) {
            describe(a, &ua);
            describe(b, &ub);
            if (sameType && ua.dwSamplesPerFrame == ub.dwSamplesPerFrame &&
                ua.dwBytesPerSampleContainer == ub.dwBytesPerSampleContainer &&
                ua.dwValidBitsPerSample == ub.dwValidBitsPerSample && ua.fFramesPerSecond == ub.fFramesPerSecond &&
                sv::wave::channelMaskOf(a) == sv::wave::channelMaskOf(b))
                *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
        } else if (sv::wave::formatSize(a) == sv::wave::formatSize(b) &&
                   std::memcmp(a, b, sv::wave::formatSize(a)) == 0) {
            *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
        }
        // Bytes after the record that no field above describes.
        const std::size_t knownA = sv::wave::isExtensible(a) ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
        const std::size_t knownB = sv::wave::isExtensible(b) ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
        // Bytes past the part each record's layout defines. For example, two records with nothing
        // past their known part give 0 and 0; memcmp over zero bytes returns 0, so the user-data
        // flag is set.
        const std::size_t userA = sv::wave::formatSize(a) - knownA, userB = sv::wave::formatSize(b) - knownB;
        if (userA == userB && std::memcmp(reinterpret_cast<const unsigned char*>(a) + knownA,
                                          reinterpret_cast<const unsigned char*>(b) + knownB, userA) == 0)
            *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;

        constexpr DWORD all = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                              AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
        return *pdwFlags == all ? S_OK : S_FALSE;
    }

    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override { return format(); }

    HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* out) override {
        if (!out) return E_POINTER;
        if (!isUncompressed(format())) return MF_E_INVALIDMEDIATYPE;
        describe(format(), out);
        return S_OK;
    }

    // The caller must have checked isUncompressed first, because the sub-format is dereferenced
    // without a test. Both callers here do. The container size is truncated to whole bytes: 24
    // bits gives 3.
    static void describe(const WAVEFORMATEX* f, UNCOMPRESSEDAUDIOFORMAT* out) {
        *out = UNCOMPRESSEDAUDIOFORMAT{};
        out->guidFormatType = *sv::wave::subFormatOf(f);
        out->dwSamplesPerFrame = f->nChannels;
        out->dwBytesPerSampleContainer = f->wBitsPerSample / 8u;
        out->dwValidBitsPerSample = sv::wave::validBitsOf(f);
        out->fFramesPerSecond = static_cast<FLOAT>(f->nSamplesPerSec);
        // Only an extensible record carries a speaker layout.
        out->dwChannelMask =
            sv::wave::isExtensible(f) ? reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->dwChannelMask : 0;
    }

private:
    const WAVEFORMATEX* format() const { return reinterpret_cast<const WAVEFORMATEX*>(bytes_.data()); }
    std::vector<unsigned char> bytes_;
};

// Detach hands the object's reference to the caller.
HRESULT make(std::vector<unsigned char> bytes, IAudioMediaType** out) {
    auto type = sv::makeCom<AudioMediaType>(std::move(bytes));
    if (!type) return E_OUTOFMEMORY;
    *out = type.Detach();
    return S_OK;
}

}  // namespace

// The out pointer is cleared before any other check, so the caller sees null on every later
// failure. The first size test short-circuits before formatSize reads cbSize from a buffer that
// may be too short.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                             IAudioMediaType** ppIAudioMediaType) noexcept {
    if (!ppIAudioMediaType) return E_POINTER;
    *ppIAudioMediaType = nullptr;
    if (!pAudioFormat) return E_POINTER;
    if (cbAudioFormatSize < sizeof(WAVEFORMATEX) || cbAudioFormatSize < sv::wave::formatSize(pAudioFormat))
        return E_INVALIDARG;
    if (pAudioFormat->wFormatTag == WAVE_FORMAT_EXTENSIBLE && !sv::wave::isExtensible(pAudioFormat))
        return E_INVALIDARG;  // claims to be extensible but is too short for it
    // A failing result from the fault hook is returned as is, before anything is allocated.
    if (HRESULT hr = sv::faults::takeHr("apo.mediatype"); FAILED(hr)) return hr;
    // The copy may throw std::bad_alloc, which this noexcept function must turn into
    // E_OUTOFMEMORY.
    try {
        const auto* p = reinterpret_cast<const unsigned char*>(pAudioFormat);
        return make(std::vector<unsigned char>(p, p + sv::wave::formatSize(pAudioFormat)), ppIAudioMediaType);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* u,
                                                        IAudioMediaType** ppIAudioMediaType) noexcept {
    if (!ppIAudioMediaType) return E_POINTER;
    *ppIAudioMediaType = nullptr;
    if (!u) return E_POINTER;
    if (u->guidFormatType != KSDATAFORMAT_SUBTYPE_PCM && u->guidFormatType != KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
        return E_INVALIDARG;
    // Allowed ranges: 1..65535 channels (so they fit a WORD), a container of 1..8 bytes, valid
    // bits no more than the container's bits, and a finite rate above 0 up to 4e6. A NaN rate
    // fails the !(x > 0) test.
    if (u->dwSamplesPerFrame == 0 || u->dwSamplesPerFrame > 0xFFFF || u->dwBytesPerSampleContainer == 0 ||
        u->dwBytesPerSampleContainer > 8 || u->dwValidBitsPerSample > u->dwBytesPerSampleContainer * 8 ||
        !(u->fFramesPerSecond > 0) || !std::isfinite(u->fFramesPerSecond) || u->fFramesPerSecond > 4.0e6f)
        return E_INVALIDARG;
    // The rate is rounded to whole frames per second (44100.4 becomes 44100), and the container is
    // given in bits (3 bytes becomes 24). The built record then goes through the same checks as
    // any caller's record.
    WAVEFORMATEXTENSIBLE f = sv::wave::extensible(
        u->guidFormatType, static_cast<DWORD>(std::lround(u->fFramesPerSecond)), static_cast<WORD>(u->dwSamplesPerFrame),
        static_cast<WORD>(u->dwBytesPerSampleContainer * 8), static_cast<WORD>(u->dwValidBitsPerSample),
        u->dwChannelMask);
    return CreateAudioMediaType(&f.Format, sizeof f, ppIAudioMediaType);
}
