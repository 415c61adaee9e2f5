/*
 * Checks the wave-format helpers, the IAudioMediaType objects built by CreateAudioMediaType and
 * CreateAudioMediaTypeFromUncompressedAudioFormat, and a test processing object. The helpers
 * build, measure and classify format records. The media types copy a record, describe it as an
 * uncompressed format, and compare with one another. PassThroughObject combines the three
 * processing-object interfaces on sv::ComObject. The last test drives it in the engine's order:
 * query interfaces, read registration properties, negotiate a format, lock, process, unlock.
 */
#include <cstring>
#include <new>
#include <vector>

#include "platform/apo_interfaces.h"
#include "platform/faults.h"
#include "sv_test.h"

namespace {

// Expects S_OK and returns the pointer, which stays empty on failure so callers can ASSERT_TRUE on
// it.
sv::ComPtr<IAudioMediaType> mediaType(const WAVEFORMATEX& f, UINT32 size) {
    sv::ComPtr<IAudioMediaType> t;
    EXPECT_EQ(CreateAudioMediaType(&f, size, t.ReleaseAndGetAddressOf()), S_OK);
    return t;
}

// For stereo 32-bit float, block align is 2 × 4 = 8 and bytes per second is 48000 × 8 = 384000.
// cbSize 22 gives a record of 18 + 22 = 40 bytes.
TEST(WaveFormat, RecordsKeepWindowsLayoutAndFields) {
    auto f = sv::wave::extensibleFloat(48000, 2);
    EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(f.Format.cbSize, 22);
    EXPECT_EQ(f.Format.nBlockAlign, 8);
    EXPECT_EQ(f.Format.nAvgBytesPerSec, 384000u);
    EXPECT_EQ(f.dwChannelMask, KSAUDIO_SPEAKER_STEREO);
    // guidToString gives the braced uppercase form; the float subformat and the PCM subtype differ
    // only in the first field.
    EXPECT_EQ(sv::guidToString(f.SubFormat), "{00000003-0000-0010-8000-00AA00389B71}");
    EXPECT_EQ(sv::guidToString(KSDATAFORMAT_SUBTYPE_PCM), "{00000001-0000-0010-8000-00AA00389B71}");
    EXPECT_TRUE(sv::wave::isFloat32(&f.Format));
    EXPECT_EQ(sv::wave::formatSize(&f.Format), 40u);

    // The same float format as a plain record is still float.
    auto plain = sv::wave::simple(WAVE_FORMAT_IEEE_FLOAT, 44100, 1, 32);
    EXPECT_TRUE(sv::wave::isFloat32(&plain));
    EXPECT_EQ(sv::wave::channelMaskOf(&plain), KSAUDIO_SPEAKER_MONO);
    // A 32-bit container with 24 valid bits is not float. Six channels with no mask given get the
    // 5.1 mask.
    auto pcm = sv::wave::extensiblePcm(48000, 6, 32, 24);
    EXPECT_FALSE(sv::wave::isFloat32(&pcm.Format));
    EXPECT_EQ(sv::wave::validBitsOf(&pcm.Format), 24);
    EXPECT_EQ(pcm.dwChannelMask, KSAUDIO_SPEAKER_5POINT1);

    // An "extensible" record too short to be one is not read as one.
    WAVEFORMATEXTENSIBLE shortRecord = f;
    shortRecord.Format.cbSize = 0;
    EXPECT_FALSE(sv::wave::isExtensible(&shortRecord.Format));
    EXPECT_FALSE(sv::wave::subFormatOf(&shortRecord.Format));
}

// Expected container bytes are container bits / 8. The plain 16-bit PCM record is passed at its
// 18-byte size and reports channel mask 0.
TEST(AudioMediaType, DescribesUncompressedFormats) {
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
        UINT32 size;
        GUID type;
        DWORD samples, container, valid, mask;
        float rate;
    };
    const Case cases[] = {
        {"float stereo", sv::wave::extensibleFloat(48000, 2), 40, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 0x3, 48000},
        {"float 5.1", sv::wave::extensibleFloat(44100, 6, 0x3F), 40, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 6, 4, 32, 0x3F,
         44100},
        {"pcm 24 in 32", sv::wave::extensiblePcm(96000, 2, 32, 24), 40, KSDATAFORMAT_SUBTYPE_PCM, 2, 4, 24, 0x3,
         96000},
        {"plain pcm 16", {sv::wave::simple(WAVE_FORMAT_PCM, 22050, 1, 16), {}, 0, {}}, 18, KSDATAFORMAT_SUBTYPE_PCM,
         1, 2, 16, 0, 22050},
    };
    for (const Case& c : cases) {
        auto t = mediaType(c.format.Format, c.size);
        ASSERT_TRUE(t) << c.name;
        BOOL compressed = TRUE;
        EXPECT_EQ(t->IsCompressedFormat(&compressed), S_OK);
        EXPECT_FALSE(compressed) << c.name;
        UNCOMPRESSEDAUDIOFORMAT u{};
        ASSERT_EQ(t->GetUncompressedAudioFormat(&u), S_OK) << c.name;
        EXPECT_EQ(u.guidFormatType, c.type) << c.name;
        EXPECT_EQ(u.dwSamplesPerFrame, c.samples) << c.name;
        EXPECT_EQ(u.dwBytesPerSampleContainer, c.container) << c.name;
        EXPECT_EQ(u.dwValidBitsPerSample, c.valid) << c.name;
        EXPECT_EQ(u.dwChannelMask, c.mask) << c.name;
        EXPECT_EQ(u.fFramesPerSecond, c.rate) << c.name;

        // The media type keeps its own copy of the record.
        const WAVEFORMATEX* kept = t->GetAudioFormat();
        EXPECT_NE(kept, &c.format.Format);
        EXPECT_EQ(std::memcmp(kept, &c.format, c.size), 0) << c.name;
    }
}

TEST(AudioMediaType, RefusesBadRecordsAndCompressedDescriptions) {
    auto f = sv::wave::extensibleFloat(48000, 2);
    // Starting the out pointer at 1 proves a failed call writes null into it.
    IAudioMediaType* t = reinterpret_cast<IAudioMediaType*>(1);
    EXPECT_EQ(CreateAudioMediaType(nullptr, 40, &t), E_POINTER);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(CreateAudioMediaType(&f.Format, 40, nullptr), E_POINTER);
    // 17 bytes is shorter than the 18-byte header. 39 is shorter than 18 + cbSize 22. cbSize 4 is
    // too short for the extensible tail.
    EXPECT_EQ(CreateAudioMediaType(&f.Format, 17, &t), E_INVALIDARG);
    EXPECT_EQ(CreateAudioMediaType(&f.Format, 39, &t), E_INVALIDARG);  // shorter than 18 + cbSize
    WAVEFORMATEXTENSIBLE bad = f;
    bad.Format.cbSize = 4;
    EXPECT_EQ(CreateAudioMediaType(&bad.Format, 40, &t), E_INVALIDARG);
    // With the "apo.mediatype" fault armed, creation returns E_OUTOFMEMORY and still leaves the
    // out pointer null.
    sv::faults::arm("apo.mediatype", E_OUTOFMEMORY, 1);
    EXPECT_EQ(CreateAudioMediaType(&f.Format, 40, &t), E_OUTOFMEMORY);
    EXPECT_EQ(t, nullptr);

    // An MPEG layer-3 record (tag 0x55) with its 12 extra bytes.
    unsigned char mp3[30] = {};
    auto* hdr = reinterpret_cast<WAVEFORMATEX*>(mp3);
    *hdr = sv::wave::simple(0x55, 44100, 2, 0);
    hdr->cbSize = 12;
    // The size passed is 30 = 18 header bytes + cbSize 12.
    auto compressedType = mediaType(*hdr, sizeof mp3);
    ASSERT_TRUE(compressedType);
    BOOL compressed = FALSE;
    EXPECT_EQ(compressedType->IsCompressedFormat(&compressed), S_OK);
    EXPECT_TRUE(compressed);
    UNCOMPRESSEDAUDIOFORMAT u{};
    // A compressed type has no uncompressed description; a null out pointer is reported as
    // E_POINTER.
    EXPECT_EQ(compressedType->GetUncompressedAudioFormat(&u), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(compressedType->GetUncompressedAudioFormat(nullptr), E_POINTER);
}

// flags is rewritten on each call. Identical types set all three bits and return S_OK. A different
// rate clears only the data bit and returns S_FALSE. Float against PCM clears the types bit.
TEST(AudioMediaType, EqualityReportsWhichPartsAgree) {
    auto a = mediaType(sv::wave::extensibleFloat(48000, 2).Format, 40);
    auto same = mediaType(sv::wave::extensibleFloat(48000, 2).Format, 40);
    auto otherRate = mediaType(sv::wave::extensibleFloat(44100, 2).Format, 40);
    auto pcm = mediaType(sv::wave::extensiblePcm(48000, 2, 32).Format, 40);
    DWORD flags = 0;
    EXPECT_EQ(a->IsEqual(same.Get(), &flags), S_OK);
    EXPECT_EQ(flags, AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                         AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA);
    EXPECT_EQ(a->IsEqual(otherRate.Get(), &flags), S_FALSE);
    EXPECT_EQ(flags, AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA);
    EXPECT_EQ(a->IsEqual(pcm.Get(), &flags), S_FALSE);
    EXPECT_EQ(flags & AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES, 0u);
    EXPECT_EQ(a->IsEqual(nullptr, &flags), E_POINTER);
}

// Float, 2 channels, a 4-byte container, 32 bits, 48000 and stereo give a record equal to
// extensibleFloat(48000, 2).
TEST(AudioMediaType, MadeFromAnUncompressedDescription) {
    UNCOMPRESSEDAUDIOFORMAT u{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, KSAUDIO_SPEAKER_STEREO};
    sv::ComPtr<IAudioMediaType> t;
    ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&u, t.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_TRUE(sv::wave::isFloat32(t->GetAudioFormat()));
    auto reference = mediaType(sv::wave::extensibleFloat(48000, 2).Format, 40);
    DWORD flags = 0;
    EXPECT_EQ(t->IsEqual(reference.Get(), &flags), S_OK);

    // Each bad case starts from the good description. A zero rate, GUID_NULL, or 40 valid bits in
    // a 4-byte (32-bit) container are each refused with E_INVALIDARG.
    UNCOMPRESSEDAUDIOFORMAT bad = u;
    bad.fFramesPerSecond = 0;
    EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&bad, t.ReleaseAndGetAddressOf()), E_INVALIDARG);
    bad = u;
    bad.guidFormatType = GUID_NULL;
    EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&bad, t.ReleaseAndGetAddressOf()), E_INVALIDARG);
    bad = u;
    bad.dwValidBitsPerSample = 40;
    EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&bad, t.ReleaseAndGetAddressOf()), E_INVALIDARG);
}

// An object with the three interfaces of a processing object, built on the
// host's object base, to show the interfaces combine and answer as one object.
class PassThroughObject final
    : public sv::ComObject<IAudioProcessingObject, IAudioProcessingObjectRT, IAudioProcessingObjectConfiguration> {
public:
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* t) override {
        if (!t) return E_POINTER;
        *t = 0;
        return S_OK;
    }
    // The block comes from CoTaskMemAlloc because the caller frees it with CoTaskMemFree.
    // Placement-new with {} zero-fills it before the in-place flag is set.
    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** out) override {
        if (!out) return E_POINTER;
        void* block = CoTaskMemAlloc(sizeof(APO_REG_PROPERTIES));
        if (!block) return E_OUTOFMEMORY;
        *out = new (block) APO_REG_PROPERTIES{};  // zero-filled
        (*out)->Flags = APO_FLAG_INPLACE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(UINT32, BYTE*) override { return S_OK; }
    // Accepts any requested type by returning that same object with one added reference, which the
    // caller then owns.
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType*, IAudioMediaType* req,
                                                     IAudioMediaType** out) override {
        if (!req || !out) return E_POINTER;
        req->AddRef();
        *out = req;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType* o, IAudioMediaType* req,
                                                      IAudioMediaType** out) override {
        return IsInputFormatSupported(o, req, out);
    }
    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* n) override {
        if (!n) return E_POINTER;
        *n = channels_;
        return S_OK;
    }
    // Copies frames × channels_ floats only when input and output buffers differ. In place it just
    // sets the frame count and the valid flag.
    void STDMETHODCALLTYPE APOProcess(UINT32 nIn, APO_CONNECTION_PROPERTY** in, UINT32 nOut,
                                      APO_CONNECTION_PROPERTY** out) override {
        if (!nIn || !nOut || !in || !out) return;
        const UINT32 frames = in[0]->u32ValidFrameCount;
        if (in[0]->pBuffer != out[0]->pBuffer)
            std::memcpy(reinterpret_cast<void*>(out[0]->pBuffer), reinterpret_cast<const void*>(in[0]->pBuffer),
                        std::size_t{frames} * channels_ * sizeof(float));
        out[0]->u32ValidFrameCount = frames;
        out[0]->u32BufferFlags = BUFFER_VALID;
    }
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 n) override { return n; }
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 n) override { return n; }
    // Reads the channel count from the first input's format. If that query fails, the count stays
    // as it was.
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 nIn, APO_CONNECTION_DESCRIPTOR** in, UINT32,
                                             APO_CONNECTION_DESCRIPTOR**) override {
        if (!nIn || !in) return E_INVALIDARG;
        UNCOMPRESSEDAUDIOFORMAT u{};
        if (SUCCEEDED(in[0]->pFormat->GetUncompressedAudioFormat(&u))) channels_ = u.dwSamplesPerFrame;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override { return S_OK; }

private:
    // Stays 2 until LockForProcess reads an input format.
    UINT32 channels_ = 2;
};

// Each QueryInterface goes through a different interface, showing all three answer as one object.
// IAudioSystemEffects is not among them, so As fails with E_NOINTERFACE.
TEST(ApoInterfaces, EngineSideDrivesAnObjectThroughTheRecords) {
    auto obj = sv::makeCom<PassThroughObject>();
    sv::ComPtr<IAudioProcessingObject> apo;
    sv::ComPtr<IAudioProcessingObjectRT> rt;
    sv::ComPtr<IAudioProcessingObjectConfiguration> config;
    ASSERT_EQ(obj->unknown()->QueryInterface(IID_PPV_ARGS(&apo)), S_OK);
    ASSERT_EQ(apo->QueryInterface(IID_PPV_ARGS(&rt)), S_OK);
    ASSERT_EQ(rt->QueryInterface(IID_PPV_ARGS(&config)), S_OK);
    sv::ComPtr<IAudioSystemEffects> effects;
    EXPECT_EQ(apo.As(&effects), E_NOINTERFACE);

    APO_REG_PROPERTIES* props = nullptr;
    ASSERT_EQ(apo->GetRegistrationProperties(&props), S_OK);
    EXPECT_EQ(props->Flags, APO_FLAG_INPLACE);
    CoTaskMemFree(props);

    auto format = mediaType(sv::wave::extensibleFloat(48000, 6, 0x3F).Format, 40);
    sv::ComPtr<IAudioMediaType> supported;
    ASSERT_EQ(apo->IsInputFormatSupported(nullptr, format.Get(), supported.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(supported.Get(), format.Get());

    // 480 frames × 6 channels. The output is pre-filled with -1, so the comparison below can only
    // pass if the copy happened.
    std::vector<float> inBuf(480 * 6), outBuf(480 * 6, -1.0f);
    for (std::size_t i = 0; i < inBuf.size(); ++i) inBuf[i] = static_cast<float>(i) * 0.001f;
    APO_CONNECTION_DESCRIPTOR inDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<UINT_PTR>(inBuf.data()),
                                     480, format.Get(), 0};
    APO_CONNECTION_DESCRIPTOR outDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<UINT_PTR>(outBuf.data()),
                                      480, format.Get(), 0};
    APO_CONNECTION_DESCRIPTOR* ins[] = {&inDesc};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&outDesc};
    // Locking with the 5.1 format sets the object's channel count to 6.
    ASSERT_EQ(config->LockForProcess(1, ins, 1, outs), S_OK);
    UINT32 channels = 0;
    EXPECT_EQ(apo->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 6u);

    // Input and output buffers are separate, so APOProcess takes the copy path for 480 × 6 × 4 =
    // 11520 bytes.
    APO_CONNECTION_PROPERTY inProp{inDesc.pBuffer, 480, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY outProp{outDesc.pBuffer, 0, BUFFER_INVALID, 0};
    APO_CONNECTION_PROPERTY* inProps[] = {&inProp};
    APO_CONNECTION_PROPERTY* outProps[] = {&outProp};
    rt->APOProcess(1, inProps, 1, outProps);
    EXPECT_EQ(outProp.u32ValidFrameCount, 480u);
    EXPECT_EQ(outProp.u32BufferFlags, BUFFER_VALID);
    EXPECT_EQ(outBuf, inBuf);
    // The pass-through maps frame counts one to one in both directions.
    EXPECT_EQ(rt->CalcInputFrames(441), 441u);
    EXPECT_EQ(config->UnlockForProcess(), S_OK);
}

}  // namespace
