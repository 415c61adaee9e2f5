#pragma once
// The binary interface between the audio engine and an audio processing object
// module: the object's interfaces, the media type the engine describes formats
// with, and the records handed across (registration properties, connection
// descriptors and per-buffer connection properties). Declared once here and
// used by both sides: the module implements the object, the host's audio
// engine creates and drives it.
#include <cstddef>
#include <cstdint>

#include "platform/com.h"
#include "platform/waveformat.h"

using HNSTIME = LONGLONG;  // 100-nanosecond units
using UINT_PTR = std::uintptr_t;
using FLOAT = float;

// ---------------------------------------------------------------------------
// Results

constexpr HRESULT APOERR_ALREADY_INITIALIZED = static_cast<HRESULT>(0x887D0001u);
constexpr HRESULT APOERR_NOT_INITIALIZED = static_cast<HRESULT>(0x887D0002u);
constexpr HRESULT APOERR_FORMAT_NOT_SUPPORTED = static_cast<HRESULT>(0x887D0003u);
constexpr HRESULT APOERR_INVALID_APO_CLSID = static_cast<HRESULT>(0x887D0004u);
constexpr HRESULT APOERR_BUFFERS_OVERLAP = static_cast<HRESULT>(0x887D0005u);
constexpr HRESULT APOERR_ALREADY_UNLOCKED = static_cast<HRESULT>(0x887D0006u);
constexpr HRESULT APOERR_NUM_CONNECTIONS_INVALID = static_cast<HRESULT>(0x887D0007u);
constexpr HRESULT APOERR_INVALID_OUTPUT_MAXFRAMECOUNT = static_cast<HRESULT>(0x887D0008u);
constexpr HRESULT APOERR_INVALID_CONNECTION_FORMAT = static_cast<HRESULT>(0x887D0009u);
constexpr HRESULT APOERR_APO_LOCKED = static_cast<HRESULT>(0x887D000Au);
// A media type that cannot be described as uncompressed audio.
constexpr HRESULT MF_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0xC00D36B4u);

// ---------------------------------------------------------------------------
// Media type

struct UNCOMPRESSEDAUDIOFORMAT {
    GUID guidFormatType;  // the sub-format (KSDATAFORMAT_SUBTYPE_PCM, _IEEE_FLOAT)
    DWORD dwSamplesPerFrame;
    DWORD dwBytesPerSampleContainer;
    DWORD dwValidBitsPerSample;
    FLOAT fFramesPerSecond;
    DWORD dwChannelMask;  // 0 when the format carries none
};
static_assert(sizeof(UNCOMPRESSEDAUDIOFORMAT) == 36);

// IsEqual flags: which parts of two media types agree.
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES = 0x00000002;
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_DATA = 0x00000004;
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x00000008;

struct IAudioMediaType : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) = 0;
    // S_OK when equal in every respect, else S_FALSE with the agreeing parts in *pdwFlags.
    virtual HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) = 0;
    // The format record, owned by the media type and valid while it lives.
    virtual const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) = 0;
};
SV_INTERFACE_ID(IAudioMediaType, "4E997F73-B71F-4798-873B-ED7DFCF15B4D");

// A media type for a wave format record of cbAudioFormatSize bytes (at least
// the record and its cbSize extra bytes). Fault point "apo.mediatype".
HRESULT CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                             IAudioMediaType** ppIAudioMediaType) noexcept;
HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat,
                                                        IAudioMediaType** ppIAudioMediaType) noexcept;

// ---------------------------------------------------------------------------
// Records

enum APO_FLAG : int {
    APO_FLAG_NONE = 0x00000000,
    APO_FLAG_INPLACE = 0x00000001,
    APO_FLAG_SAMPLESPERFRAME_MUST_MATCH = 0x00000002,
    APO_FLAG_FRAMESPERSECOND_MUST_MATCH = 0x00000004,
    APO_FLAG_BITSPERSAMPLE_MUST_MATCH = 0x00000008,
    APO_FLAG_MIXER = 0x00000010,
    APO_FLAG_DEFAULT = APO_FLAG_SAMPLESPERFRAME_MUST_MATCH | APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
                       APO_FLAG_BITSPERSAMPLE_MUST_MATCH,
};

// Filled by the object and allocated with the task allocator; the caller frees
// it with CoTaskMemFree. The list of extra interfaces runs on past the end of
// the record when u32NumAPOInterfaces is above 1.
struct APO_REG_PROPERTIES {
    CLSID clsid;
    APO_FLAG Flags;
    WCHAR szFriendlyName[256];
    WCHAR szCopyrightInfo[256];
    UINT32 u32MajorVersion;
    UINT32 u32MinorVersion;
    UINT32 u32MinInputConnections;
    UINT32 u32MaxInputConnections;
    UINT32 u32MinOutputConnections;
    UINT32 u32MaxOutputConnections;
    UINT32 u32MaxInstances;
    UINT32 u32NumAPOInterfaces;
    IID iidAPOInterfaceList[1];
};
using PAPO_REG_PROPERTIES = APO_REG_PROPERTIES*;
static_assert(offsetof(APO_REG_PROPERTIES, szFriendlyName) == 20);
static_assert(offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList) == 1076);
static_assert(sizeof(APO_REG_PROPERTIES) == 1092);

// The start of the data Initialize receives.
struct APOInitBaseStruct {
    UINT32 cbSize;  // bytes of the whole structure handed over
    CLSID clsid;
};

enum APO_CONNECTION_BUFFER_TYPE : int {
    APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0,  // the object allocates
    APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1,   // the engine provides pBuffer
    APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2,  // the buffer of another connection
};

// One connection as LockForProcess sees it.
struct APO_CONNECTION_DESCRIPTOR {
    APO_CONNECTION_BUFFER_TYPE Type;
    UINT_PTR pBuffer;
    UINT32 u32MaxFrameCount;
    IAudioMediaType* pFormat;
    UINT32 u32Signature;
};

enum APO_BUFFER_FLAGS : int {
    BUFFER_INVALID = 0,
    BUFFER_VALID = 1,
    BUFFER_SILENT = 2,
};

// One connection as APOProcess sees it, for every buffer: interleaved frames
// of the connection's format at pBuffer.
struct APO_CONNECTION_PROPERTY {
    UINT_PTR pBuffer;
    UINT32 u32ValidFrameCount;
    APO_BUFFER_FLAGS u32BufferFlags;
    UINT32 u32Signature;
};
static_assert(sizeof(APO_CONNECTION_PROPERTY) == 24);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pFormat) == 24);

// ---------------------------------------------------------------------------
// The object's interfaces

struct IAudioProcessingObject : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                             IAudioMediaType* pRequestedInputFormat,
                                                             IAudioMediaType** ppSupportedInputFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                              IAudioMediaType* pRequestedOutputFormat,
                                                              IAudioMediaType** ppSupportedOutputFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pu32ChannelCount) = 0;
};
SV_INTERFACE_ID(IAudioProcessingObject, "FD7F2B29-24D0-4B5C-B177-592C39F9CA10");

// Called on the engine's real-time thread: no locks, no allocation, no waits.
struct IAudioProcessingObjectRT : IUnknown {
    virtual void STDMETHODCALLTYPE APOProcess(UINT32 u32NumInputConnections, APO_CONNECTION_PROPERTY** ppInputConnections,
                                              UINT32 u32NumOutputConnections,
                                              APO_CONNECTION_PROPERTY** ppOutputConnections) = 0;
    virtual UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) = 0;
    virtual UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) = 0;
};
SV_INTERFACE_ID(IAudioProcessingObjectRT, "9E1D6A6D-DDBC-4E95-A4C7-AD64BA37846C");

struct IAudioProcessingObjectConfiguration : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 u32NumInputConnections,
                                                     APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                                     UINT32 u32NumOutputConnections,
                                                     APO_CONNECTION_DESCRIPTOR** ppOutputConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockForProcess() = 0;
};
SV_INTERFACE_ID(IAudioProcessingObjectConfiguration, "0E5ED805-ABA6-49C3-8F9A-2B8C889C4FA8");

// The mark of an object written as a system effect (no methods of its own).
struct IAudioSystemEffects : IUnknown {};
SV_INTERFACE_ID(IAudioSystemEffects, "5FA00F27-ADD6-499A-8A9D-6B98521FA75B");
