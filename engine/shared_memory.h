#pragma once
// The block that the desktop program and the audio processing object share, and
// the owner of one connection to it. The block is 352 bytes, every field 4 bytes
// wide, little-endian, naturally aligned; the offsets are a contract with every
// build of the other side that may be running, so they are pinned below. Both
// deliverables compile this one definition and this one create/open routine.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/kernel.h"
#include "platform/security.h"

class SharedMemory {
public:
    static constexpr std::uint32_t kMagic = 0x5F1C2D3Eu;
    static constexpr std::uint32_t kLayoutVersion = 3;
    static constexpr std::uint32_t kBlockSize = 352;
    static constexpr std::uint32_t kSettingsOffset = 60;
    static constexpr std::uint32_t kSettingsSize = 292;
    static constexpr std::uint32_t kSequenceOffset = 84;

    // The program creates the "Local\" set; the audio processing object tries the
    // "Global\" set first, which nothing creates.
    static constexpr const char16_t* kLocalMappingName = u"Local\\SonvariIPC";
    static constexpr const char16_t* kLocalDataReadyName = u"Local\\SonvariDataReady";
    static constexpr const char16_t* kLocalSettingsEventName = u"Local\\SonvariSettings";
    static constexpr const char16_t* kLocalSettingsMutexName = u"Local\\SonvariSettingsMtx";
    static constexpr const char16_t* kGlobalMappingName = u"Global\\SonvariIPC";
    static constexpr const char16_t* kGlobalDataReadyName = u"Global\\SonvariDataReady";
    static constexpr const char16_t* kGlobalSettingsEventName = u"Global\\SonvariSettings";
    static constexpr const char16_t* kGlobalSettingsMutexName = u"Global\\SonvariSettingsMtx";

    struct MeterBlock {
        float lufs;
        float target;
        float gain;
        float limiterGainDb;
        float momentaryLufs;
        float limiterThresholdDb;
        float outputLevelDb;
        std::int32_t updateCounter;  // changed only by interlocked increments
        std::int32_t contentClass;
        float settingsTarget;
        float masterVolume;
    };

    struct SettingsBlock {
        float target;
        float maxBoostDb;
        float limiterAttackSec;
        float limiterReleaseSec;
        std::int32_t enabled;
        std::int32_t spare1;
        std::int32_t sequence;
        std::int32_t spare2;
        std::int32_t mode;
        std::uint8_t reserved[256];
    };

    struct Layout {
        std::uint32_t magic;
        std::uint32_t version;
        std::uint32_t serviceReady;
        std::uint32_t spare0;
        MeterBlock meter;
        SettingsBlock settings;
    };

    // The settings area a creator writes into a new block.
    static SettingsBlock initialSettings();
    // The whole image a creator writes over a new block.
    static Layout creationImage();

    explicit SharedMemory(std::u16string name = kLocalMappingName);
    ~SharedMemory();  // unmaps and closes whatever is open
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates (true) or opens (false) the block and its events and mutex under
    // this object's name: true when the view is mapped and, when opening, the
    // magic matched. The events and mutex are named after the mapping's
    // namespace ("Local\" or "Global\").
    bool createOrOpen(bool create);
    // Unmaps the view and closes every handle that is open; safe to repeat.
    void close();

    const std::u16string& name() const { return name_; }
    Layout* view() const { return view_; }
    HANDLE mapping() const { return mapping_; }
    HANDLE dataReadyEvent() const { return dataReady_; }
    HANDLE settingsEvent() const { return settingsEvent_; }
    HANDLE settingsMutex() const { return settingsMutex_; }

    // The update counter's word, for interlocked increments by the meter writer.
    volatile LONG* updateCounterWord() const;

private:
    // Maps the whole block from mapping_; on failure closes the mapping.
    bool mapView();

    std::u16string name_;
    Layout* view_ = nullptr;
    HANDLE mapping_ = nullptr;
    HANDLE dataReady_ = nullptr;
    HANDLE settingsEvent_ = nullptr;
    HANDLE settingsMutex_ = nullptr;
};

// A security descriptor that grants full access to LocalSystem, LocalService and
// the creating user, and the attributes pointing at it. Lives for one create call.
struct SharedMemorySecurity {
    SECURITY_DESCRIPTOR descriptor{};
    std::unique_ptr<std::uint8_t[]> aclBuffer;
    std::unique_ptr<std::uint8_t[]> tokenBuffer;
    SECURITY_ATTRIBUTES attributes{};
};
// Fills `out`; false when any step failed (the objects then get the process's
// default security).
bool buildSharedMemorySecurity(SharedMemorySecurity& out);

static_assert(sizeof(float) == 4 && sizeof(SharedMemory::MeterBlock) == 44);
static_assert(sizeof(SharedMemory::SettingsBlock) == SharedMemory::kSettingsSize);
static_assert(sizeof(SharedMemory::Layout) == SharedMemory::kBlockSize);
static_assert(offsetof(SharedMemory::Layout, magic) == 0 && offsetof(SharedMemory::Layout, version) == 4);
static_assert(offsetof(SharedMemory::Layout, serviceReady) == 8 && offsetof(SharedMemory::Layout, spare0) == 12);
#define SV_METER_AT(field, at) \
    static_assert(offsetof(SharedMemory::Layout, meter) + offsetof(SharedMemory::MeterBlock, field) == (at))
SV_METER_AT(lufs, 16);
SV_METER_AT(target, 20);
SV_METER_AT(gain, 24);
SV_METER_AT(limiterGainDb, 28);
SV_METER_AT(momentaryLufs, 32);
SV_METER_AT(limiterThresholdDb, 36);
SV_METER_AT(outputLevelDb, 40);
SV_METER_AT(updateCounter, 44);
SV_METER_AT(contentClass, 48);
SV_METER_AT(settingsTarget, 52);
SV_METER_AT(masterVolume, 56);
#undef SV_METER_AT
#define SV_SETTINGS_AT(field, at) \
    static_assert(offsetof(SharedMemory::Layout, settings) + offsetof(SharedMemory::SettingsBlock, field) == (at))
SV_SETTINGS_AT(target, 60);
SV_SETTINGS_AT(maxBoostDb, 64);
SV_SETTINGS_AT(limiterAttackSec, 68);
SV_SETTINGS_AT(limiterReleaseSec, 72);
SV_SETTINGS_AT(enabled, 76);
SV_SETTINGS_AT(spare1, 80);
SV_SETTINGS_AT(sequence, 84);
SV_SETTINGS_AT(spare2, 88);
SV_SETTINGS_AT(mode, 92);
SV_SETTINGS_AT(reserved, 96);
#undef SV_SETTINGS_AT
