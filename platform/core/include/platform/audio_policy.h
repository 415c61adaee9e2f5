/*
 * Declares the host's volume, metering, session and policy interfaces as pure abstract structs
 * over IUnknown, so a client reaches every method by its slot in the table and the entry order
 * must not change. Each interface is tied to its identifier through SV_INTERFACE_ID. Endpoint
 * volume reports changes by calling client callbacks with a notification record. The session
 * manager hands out session controls and enumerators and accepts client-implemented notification
 * interfaces. IPolicyConfig is reached through the class id declared at the end.
 */
#pragma once
// Endpoint volume, peak meters, audio sessions and the policy configuration
// of the simulated host, with Windows' names, vtable order and values.
#include "platform/audioclient.h"
#include "platform/mmdevice.h"

// ---------------------------------------------------------------------------
// Endpoint volume

struct AUDIO_VOLUME_NOTIFICATION_DATA {
    // The event context passed to the Set call that caused the change, so a callback can recognise
    // changes it made itself.
    GUID guidEventContext;
    BOOL bMuted;
    // Master volume as a normalised scalar from 0.0 to 1.0, not in decibels.
    float fMasterVolume;
    UINT nChannels;
    // Holds nChannels entries running past the declared single element, so a record for two or
    // more channels is larger than sizeof reports.
    float afChannelVolumes[1];
};
using PAUDIO_VOLUME_NOTIFICATION_DATA = AUDIO_VOLUME_NOTIFICATION_DATA*;

// Implemented by the client and registered through RegisterControlChangeNotify; OnNotify gets one
// record for each volume or mute change.
struct IAudioEndpointVolumeCallback : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) = 0;
};
SV_INTERFACE_ID(IAudioEndpointVolumeCallback, "657804FA-D6AD-4496-8A60-352752AF4F89");

// Level methods come in pairs: one side in decibels, bounded by GetVolumeRange, and one side as a
// scalar from 0.0 to 1.0.
struct IAudioEndpointVolume : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback* pNotify) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* pNotify) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* pnChannelCount) = 0;
    // The pguidEventContext given here comes back as guidEventContext in the notifications this
    // call raises.
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float fLevelDB, LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float fLevel, LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float* pfLevelDB) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* pfLevel) = 0;
    // nChannel counts from 0 and must stay below the count GetChannelCount reports.
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT nChannel, float fLevelDB,
                                                            LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT nChannel, float fLevel,
                                                                  LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT nChannel, float* pfLevelDB) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT nChannel, float* pfLevel) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMute(BOOL bMute, LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMute(BOOL* pbMute) = 0;
    // *pnStep is the current step and *pnStepCount the number of steps; VolumeStepUp and
    // VolumeStepDown move one step.
    virtual HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT* pnStep, UINT* pnStepCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID pguidEventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* pdwHardwareSupportMask) = 0;
    // The range and increment in decibels that SetMasterVolumeLevel and SetChannelVolumeLevel work
    // within.
    virtual HRESULT STDMETHODCALLTYPE GetVolumeRange(float* pflVolumeMindB, float* pflVolumeMaxdB,
                                                     float* pflVolumeIncrementdB) = 0;
};
SV_INTERFACE_ID(IAudioEndpointVolume, "5CDF2C82-841E-4546-9722-0CF74078229A");

// Peaks are scalars from 0.0 to 1.0, taken from the stream after volume.
struct IAudioMeterInformation : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPeakValue(float* pfPeak) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* pnChannelCount) = 0;
    // afPeakValues must have room for u32ChannelCount floats, and that count is the one
    // GetMeteringChannelCount reports.
    virtual HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 u32ChannelCount, float* afPeakValues) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* pdwHardwareSupportMask) = 0;
};
SV_INTERFACE_ID(IAudioMeterInformation, "C02216F6-8C67-4B5B-9D00-D008E73E0064");

// ---------------------------------------------------------------------------
// Sessions

enum AudioSessionState : int {
    // Inactive has no running stream, Active has at least one, and Expired has neither streams nor
    // client references left.
    AudioSessionStateInactive = 0,
    AudioSessionStateActive = 1,
    AudioSessionStateExpired = 2,
};

enum AudioSessionDisconnectReason : int {
    DisconnectReasonDeviceRemoval = 0,
    DisconnectReasonServerShutdown = 1,
    DisconnectReasonFormatChanged = 2,
    DisconnectReasonSessionLogoff = 3,
    DisconnectReasonSessionDisconnected = 4,
    DisconnectReasonExclusiveModeOverride = 5,
};

// Implemented by the client; called on a host thread.
struct IAudioSessionEvents : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR NewDisplayName, LPCGUID EventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR NewIconPath, LPCGUID EventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float NewVolume, BOOL NewMute, LPCGUID EventContext) = 0;
    // NewChannelVolumeArray holds ChannelCount scalar volumes, one for each channel of the
    // session.
    virtual HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD ChannelCount, float NewChannelVolumeArray[],
                                                             DWORD ChangedChannel, LPCGUID EventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID NewGroupingParam, LPCGUID EventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState NewState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason DisconnectReason) = 0;
};
SV_INTERFACE_ID(IAudioSessionEvents, "24918ACC-64B3-37C1-8CA9-74A66E9957A8");

struct IAudioSessionControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* pRetVal) = 0;
    // GetDisplayName and GetIconPath give back strings allocated with CoTaskMemAlloc, which the
    // caller frees with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* pRetVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR Value, LPCGUID EventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* pRetVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR Value, LPCGUID EventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID* pRetVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID Override, LPCGUID EventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* NewNotifications) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* NewNotifications) = 0;
};
SV_INTERFACE_ID(IAudioSessionControl, "F4B1A599-7266-4319-A8CA-E70ACB11E8CD");

// Extends the base session control, so its table starts with every IAudioSessionControl entry in
// the same order, followed by these five.
struct IAudioSessionControl2 : IAudioSessionControl {
    virtual HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* pRetVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* pRetVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pRetVal) = 0;
    // S_OK for the system sounds session, S_FALSE otherwise.
    virtual HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL optOut) = 0;
};
SV_INTERFACE_ID(IAudioSessionControl2, "BFB7FF88-7239-4FC9-8FA2-07C950BE9C6D");
SV_INTERFACE_PARENT(IAudioSessionControl2, IAudioSessionControl);

struct IAudioSessionEnumerator : IUnknown {
    // GetSession takes an index below the count GetCount reports.
    virtual HRESULT STDMETHODCALLTYPE GetCount(int* SessionCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSession(int SessionCount, IAudioSessionControl** Session) = 0;
};
SV_INTERFACE_ID(IAudioSessionEnumerator, "E2F5BB11-0570-40CA-ACDD-3AA01277DEE8");

// Implemented by the client; called on a host thread.
struct IAudioSessionNotification : IUnknown {
    // The control passed in is a new session on the same device as the manager this notification
    // was registered with.
    virtual HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* NewSession) = 0;
};
SV_INTERFACE_ID(IAudioSessionNotification, "641DD20B-4D41-49CC-ABA3-174B9477BB08");

struct IAudioVolumeDuckNotification : IUnknown {
    // countCommunicationSessions is the number of communication sessions whose start caused the
    // ducking of the session named by sessionID.
    virtual HRESULT STDMETHODCALLTYPE OnVolumeDuckNotification(LPCWSTR sessionID, UINT32 countCommunicationSessions) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnVolumeUnduckNotification(LPCWSTR sessionID) = 0;
};
SV_INTERFACE_ID(IAudioVolumeDuckNotification, "C3B284D4-6D39-4359-B3CF-B56DDB3BB39C");

struct IAudioSessionManager : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID AudioSessionGuid, DWORD StreamFlags,
                                                             IAudioSessionControl** SessionControl) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID AudioSessionGuid, DWORD StreamFlags,
                                                           ISimpleAudioVolume** AudioVolume) = 0;
};
SV_INTERFACE_ID(IAudioSessionManager, "BFA971F1-4D5E-40BB-935E-967039BFBEE4");

// Extends the base manager, so GetSessionEnumerator is the first entry after
// IAudioSessionManager's two methods.
struct IAudioSessionManager2 : IAudioSessionManager {
    virtual HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** SessionEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* SessionNotification) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* SessionNotification) = 0;
    // Duck notifications can be registered for one session, named by sessionID.
    virtual HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR sessionID,
                                                               IAudioVolumeDuckNotification* duckNotification) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification* duckNotification) = 0;
};
SV_INTERFACE_ID(IAudioSessionManager2, "77AA99A0-1BD6-484F-8BC7-2C654C9A9B6F");
SV_INTERFACE_PARENT(IAudioSessionManager2, IAudioSessionManager);

// ---------------------------------------------------------------------------
// Policy configuration (the interface behind the sound control panel). Only
// SetDefaultEndpoint does something; it is the fourteenth entry of the table.

enum DeviceShareMode : int { DeviceShared = 0, DeviceExclusive = 1 };

// The table layout has to match the host's interface entry for entry. Clients call by slot, so
// every method must keep its place even though it does nothing.
struct IPolicyConfig : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetMixFormat(LPCWSTR deviceId, WAVEFORMATEX** format) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeviceFormat(LPCWSTR deviceId, BOOL defaultFormat, WAVEFORMATEX** format) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResetDeviceFormat(LPCWSTR deviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDeviceFormat(LPCWSTR deviceId, WAVEFORMATEX* endpointFormat,
                                                      WAVEFORMATEX* mixFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProcessingPeriod(LPCWSTR deviceId, BOOL defaultPeriod,
                                                          LONGLONG* defaultPeriodOut, LONGLONG* minimumPeriod) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetProcessingPeriod(LPCWSTR deviceId, LONGLONG* period) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetShareMode(LPCWSTR deviceId, DeviceShareMode* mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetShareMode(LPCWSTR deviceId, DeviceShareMode* mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyValue(LPCWSTR deviceId, const PROPERTYKEY& key, PROPVARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPropertyValue(LPCWSTR deviceId, const PROPERTYKEY& key, PROPVARIANT* value) = 0;
    // Counting QueryInterface, AddRef and Release as entries one to three, this is entry fourteen,
    // which is index 13 from zero. Adding or moving any earlier method shifts it. The role takes 0
    // for console, 1 for multimedia and 2 for communications. The device state's policy script can
    // make calls fail, succeed without switching, or switch only after a delay.
    virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR deviceId, ERole role) = 0;
    // Does nothing, like the others apart from SetDefaultEndpoint.
    virtual HRESULT STDMETHODCALLTYPE SetEndpointVisibility(LPCWSTR deviceId, BOOL visible) = 0;
};
SV_INTERFACE_ID(IPolicyConfig, "F8679F50-850A-41CF-9C72-430F290290C8");

// The class created to obtain IPolicyConfig; guidLiteral is constexpr, so the text is turned into
// a CLSID at compile time.
inline constexpr CLSID CLSID_PolicyConfig = sv::guidLiteral("870AF99C-171D-4F9E-AF0D-E63DF40C2BC9");
