/*
 * Ties the desktop program to the shared block. connectSharedMemory opens the block, or creates it
 * as server when none exists. sendSettings reads the settings area under the mutex, changes
 * target, on/off, mode and sequence in a local copy, writes the copy back under the mutex, and
 * signals the settings event.
 */
#include "engine/shared_memory_link.h"

#include <cstring>

#include "app/program_log.h"

namespace Sonvari {

namespace {
constexpr DWORD kMutexWaitMs = 2000;

// Waits for the settings mutex; true when it is held afterwards (an abandoned
// mutex counts as obtained). Without a mutex, or after a time-out, the copy is
// made anyway.
bool lockSettings(SharedMemory* shm) {
    if (!shm->settingsMutex()) return false;
    DWORD r = WaitForSingleObject(shm->settingsMutex(), kMutexWaitMs);
    // An abandoned wait still hands the mutex over, so callers must release it in both cases.
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}
}  // namespace

void connectSharedMemory(std::unique_ptr<SharedMemory>& holder, ApoWatch& watch) {
    if (holder) return;
    holder = std::make_unique<SharedMemory>(SharedMemory::kLocalMappingName);
    // Opening is tried first so that a block another side already created is not overwritten with
    // the creation image.
    if (holder->createOrOpen(false)) {
        appendLog(QStringLiteral("SharedMemory OPENED (existing server detected)"));
    } else if (holder->createOrOpen(true)) {
        appendLog(QStringLiteral("SharedMemory CREATED as server (APO v2.0 mode)"));
        holder->view()->serviceReady = 1;
    } else {
        appendLog(QStringLiteral("SharedMemory creation FAILED \u2014 will retry next tick"));
        holder.reset();
    }
    // Starts from the counter as it stands, so a value left from before this connection is not
    // taken for a sign of life.
    watch.lastUpdateCounter = holder && holder->view() ? holder->view()->meter.updateCounter : 0;
    watch.ticksWithoutChange = 0;
    watch.apoSeen = false;
}

void sendSettings(SharedMemory* shm, float targetLufs, bool enabled,
                  const std::function<void(float, bool)>& toEngine) {
    appendLog(QStringLiteral("sendSettings: target=%1 LUFS, enabled=%2, sharedMem=%3, engine=%4")
                  .arg(QString::number(targetLufs, 'g', -1))  // shortest form, never locale-grouped
                  .arg(enabled ? 1 : 0)
                  .arg(shm ? QStringLiteral("YES") : QStringLiteral("NO"))
                  .arg(toEngine ? QStringLiteral("YES") : QStringLiteral("NO")));
    if (toEngine) toEngine(targetLufs, enabled);
    if (!shm) return;

    SharedMemory::SettingsBlock local;
    std::memset(&local, 0, sizeof local);
    auto* area = shm->view() ? reinterpret_cast<char*>(shm->view()) + SharedMemory::kSettingsOffset : nullptr;
    if (area) {
        const bool held = lockSettings(shm);
        std::memcpy(&local, area, sizeof local);
        if (held) ReleaseMutex(shm->settingsMutex());
    }
    local.target = targetLufs;
    local.enabled = enabled ? 1 : 0;
    local.mode = 0;  // the user's mode reaches the object through the target
    // The copy adds one and the interlocked increment adds another after it is written: a sequence
    // read as 4 is written as 5 and ends at 6.
    local.sequence += 1;
    if (area) {
        const bool held = lockSettings(shm);
        std::memcpy(area, &local, sizeof local);
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&shm->view()->settings.sequence));
        if (held) ReleaseMutex(shm->settingsMutex());
        if (shm->settingsEvent()) SetEvent(shm->settingsEvent());
    }
}

}  // namespace Sonvari
