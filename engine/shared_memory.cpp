/*
 * Builds the shared block's starting contents and connects this object to the named mapping, its
 * two events and its mutex, all named in the mapping's namespace. A creator maps the block and
 * copies the creation image over it before making the events and mutex. An opener maps it and
 * rejects a block without the magic. The creator applies buildSharedMemorySecurity's descriptor
 * when it can be built and default security otherwise, and a failed map leaves no handle open.
 */
#include "engine/shared_memory.h"

#include <cstring>

namespace {
// "Local\X" -> "Local\" (the namespace of the mapping names the others).
std::u16string namespaceOf(const std::u16string& mappingName) {
    // With no backslash the prefix is empty, so the events and mutex get bare names;
    // "Global\SonvariIPC" gives "Global\".
    auto slash = mappingName.find(u'\\');
    return slash == std::u16string::npos ? std::u16string() : mappingName.substr(0, slash + 1);
}
}  // namespace

SharedMemory::SettingsBlock SharedMemory::initialSettings() {
    SettingsBlock s;
    // Zeroing first leaves spare1, spare2 and all 256 reserved bytes at 0, since only the named
    // fields are set after it.
    std::memset(&s, 0, sizeof s);
    s.target = -23.0f;
    s.maxBoostDb = 12.0f;
    s.limiterAttackSec = 0.005f;
    s.limiterReleaseSec = 0.1f;
    s.enabled = 1;
    s.sequence = 0;
    s.mode = 0;
    return s;
}

SharedMemory::Layout SharedMemory::creationImage() {
    Layout l;
    // Zeroed first so serviceReady and spare0 start at 0; level readings start at -100, gains at 0
    // dB, master volume at 1, and settingsTarget equals the -23 target that initialSettings()
    // writes.
    std::memset(&l, 0, sizeof l);
    l.magic = kMagic;
    l.version = kLayoutVersion;
    l.meter.lufs = -100.0f;
    l.meter.target = -23.0f;
    l.meter.gain = 0.0f;
    l.meter.limiterGainDb = 0.0f;
    l.meter.momentaryLufs = -100.0f;
    l.meter.limiterThresholdDb = -100.0f;
    l.meter.outputLevelDb = -100.0f;
    l.meter.updateCounter = 0;
    l.meter.contentClass = 0;
    l.meter.settingsTarget = -23.0f;
    l.meter.masterVolume = 1.0f;
    l.settings = initialSettings();
    return l;
}

SharedMemory::SharedMemory(std::u16string name) : name_(std::move(name)) {}

SharedMemory::~SharedMemory() { close(); }

volatile LONG* SharedMemory::updateCounterWord() const {
    // LONG is 32 bits on Windows, the same width as the int32 counter, so interlocked calls can
    // work on it in place; null while no view is mapped.
    return view_ ? reinterpret_cast<volatile LONG*>(&view_->meter.updateCounter) : nullptr;
}

void SharedMemory::close() {
    if (view_) {
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    for (HANDLE* h : {&mapping_, &dataReady_, &settingsEvent_, &settingsMutex_}) {
        if (*h) {
            CloseHandle(*h);
            *h = nullptr;
        }
    }
}

bool buildSharedMemorySecurity(SharedMemorySecurity& out) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD needed = 0;
    // This first call only asks for the size and fails by design, reporting the byte count needed;
    // 0 means the token could not be read.
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    if (needed == 0) {
        CloseHandle(token);
        return false;
    }
    out.tokenBuffer.reset(new (std::nothrow) std::uint8_t[needed]);
    const bool haveUser =
        out.tokenBuffer && GetTokenInformation(token, TokenUser, out.tokenBuffer.get(), needed, &needed);
    CloseHandle(token);
    if (!haveUser) return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(out.tokenBuffer.get())->User.Sid;

    PSID system = nullptr, service = nullptr;
    bool ok = AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &system) &&
              AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &service);
    if (ok) {
        // 8 bytes of ACL header, then for each of the three access-allowed entries a 4-byte header
        // and 4-byte mask ahead of its SID.
        const DWORD aclSize = 8 + 3 * 8 + GetLengthSid(system) + GetLengthSid(service) + GetLengthSid(user);
        out.aclBuffer.reset(new (std::nothrow) std::uint8_t[aclSize]);
        auto* acl = reinterpret_cast<PACL>(out.aclBuffer.get());
        ok = acl && InitializeAcl(acl, aclSize, ACL_REVISION) &&
             AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system) &&
             AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, service) &&
             AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) &&
             InitializeSecurityDescriptor(&out.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorDacl(&out.descriptor, TRUE, acl, FALSE);
    }
    // The entries hold copies of the SIDs, so these can be freed here; the ACL buffer stays in
    // `out` because the descriptor points at it.
    if (system) FreeSid(system);
    if (service) FreeSid(service);
    if (!ok) return false;
    out.attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    out.attributes.lpSecurityDescriptor = &out.descriptor;
    out.attributes.bInheritHandle = FALSE;
    return true;
}

bool SharedMemory::mapView() {
    if (!mapping_) return false;
    view_ = static_cast<Layout*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, kBlockSize));
    if (view_) return true;
    close();  // no view: no handle stays open
    return false;
}

bool SharedMemory::createOrOpen(bool create) {
    const std::u16string ns = namespaceOf(name_);
    const std::u16string dataReadyName = ns + u"SonvariDataReady";
    const std::u16string settingsName = ns + u"SonvariSettings";
    const std::u16string mutexName = ns + u"SonvariSettingsMtx";

    if (create) {
        SharedMemorySecurity security;
        SECURITY_ATTRIBUTES* sa = buildSharedMemorySecurity(security) ? &security.attributes : nullptr;
        // INVALID_HANDLE_VALUE backs the mapping with the paging file, kBlockSize bytes long; a
        // null sa means default security.
        mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, kBlockSize, name_.c_str());
        if (!mapView()) return false;
        const Layout image = creationImage();
        std::memcpy(view_, &image, sizeof image);
        dataReady_ = CreateEventW(sa, FALSE, FALSE, dataReadyName.c_str());
        settingsEvent_ = CreateEventW(sa, FALSE, FALSE, settingsName.c_str());
        settingsMutex_ = CreateMutexW(sa, FALSE, mutexName.c_str());
        return true;
    }

    mapping_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name_.c_str());
    if (!mapView()) return false;
    if (view_->magic != kMagic) {
        close();
        return false;
    }
    dataReady_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, dataReadyName.c_str());
    settingsEvent_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, settingsName.c_str());
    // Only wait and release rights on the mutex, which is all lockSettings needs; a failed open
    // leaves that handle null and the call still returns true.
    settingsMutex_ = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName.c_str());
    return true;
}
