#pragma once
// The shared-mode audio client API of the simulated host, with Windows' names,
// vtable order, flag values and result codes.
#include "platform/audio_codes.h"
#include "platform/com.h"
#include "platform/waveformat.h"

using REFERENCE_TIME = LONGLONG;  // 100-ns units
using LPCGUID = const GUID*;
using HANDLE = void*;  // the kernel's handle type

struct IAudioClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags,
                                                 REFERENCE_TIME hnsBufferDuration, REFERENCE_TIME hnsPeriodicity,
                                                 const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* pNumBufferFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* phnsLatency) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* pNumPaddingFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                                                        WAVEFORMATEX** ppClosestMatch) = 0;
    // The format is allocated with the task allocator; free it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** ppDeviceFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod,
                                                      REFERENCE_TIME* phnsMinimumDevicePeriod) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) = 0;
};
SV_INTERFACE_ID(IAudioClient, "1CB9AD4C-DBFA-4C32-B178-C2F568A703B2");

struct IAudioRenderClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) = 0;
};
SV_INTERFACE_ID(IAudioRenderClient, "F294ACFC-3146-4483-A7BF-ADDCA7C260E2");

struct IAudioCaptureClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                                                UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* pNumFramesInNextPacket) = 0;
};
SV_INTERFACE_ID(IAudioCaptureClient, "C8ADBD64-E71E-48A0-A4DE-185C395CD317");

constexpr DWORD AUDIOCLOCK_CHARACTERISTIC_FIXED_FREQ = 0x1;

struct IAudioClock : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetFrequency(UINT64* pu64Frequency) = 0;
    // Position in frequency units, and the counter value (100 ns) it belongs to.
    virtual HRESULT STDMETHODCALLTYPE GetPosition(UINT64* pu64Position, UINT64* pu64QPCPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* pdwCharacteristics) = 0;
};
SV_INTERFACE_ID(IAudioClock, "CD63314F-3FBA-4A1B-812C-EF96358728E7");

struct IAudioClockAdjustment : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetSampleRate(float flSampleRate) = 0;
};
SV_INTERFACE_ID(IAudioClockAdjustment, "F6E4C0A0-46D9-4FB8-BE21-57A3EF2B626C");

struct ISimpleAudioVolume : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolume(float fLevel, LPCGUID EventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolume(float* pfLevel) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMute(BOOL bMute, LPCGUID EventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMute(BOOL* pbMute) = 0;
};
SV_INTERFACE_ID(ISimpleAudioVolume, "87CE5498-68D6-44E5-9215-6DA47EF883D8");

// The multimedia class scheduler: a registration is recorded (the host keeps
// no real-time classes), so tests and the control tool can see it.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, DWORD* TaskIndex) noexcept;
BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) noexcept;

namespace sv::audio {
// Registrations of this process that are still in force ("Pro Audio", ...).
int mmcssRegistrations(std::u16string_view task);
}  // namespace sv::audio
