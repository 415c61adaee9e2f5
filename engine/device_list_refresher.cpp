/*
 * Runs a worker thread that enumerates render endpoints when woken and publishes the result for
 * the session to take. wake sets a flag under mutex and signals condition; the thread clears it,
 * enumerates without the lock, then swaps the list into pending and bumps generation. takePending
 * compares generation with takenGeneration so each list is handed out once. The free helpers check
 * whether an endpoint id is a usable physical output or appears in a list.
 */
#include "engine/device_list_refresher.h"

#include <chrono>
#include <utility>

#include "platform/com.h"

DeviceListRefresher::~DeviceListRefresher() { stop(); }

void DeviceListRefresher::start() {
    stop();
    {
        std::lock_guard lock(mutex);
        stopRequested = false;
    }
    try {
        thread = std::thread(devicePollThreadProc, std::ref(*this));
    } catch (...) {
        // If std::thread throws, the flag goes back to set so isRunning reports false.
        std::lock_guard lock(mutex);
        stopRequested = true;
    }
}

void DeviceListRefresher::stop() {
    {
        std::lock_guard lock(mutex);
        stopRequested = true;
    }
    condition.notify_all();
    if (thread.joinable()) thread.join();
}

bool DeviceListRefresher::isRunning() const {
    std::lock_guard lock(mutex);
    return !stopRequested;
}

void DeviceListRefresher::wake() {
    {
        std::lock_guard lock(mutex);
        wakeRequested = true;
    }
    condition.notify_one();
}

void wakeDeviceListRefresher(DeviceListRefresher& refresher) { refresher.wake(); }

bool DeviceListRefresher::takePending(std::vector<OutputDeviceRecord>& destination) {
    std::lock_guard lock(mutex);
    // After two enumerations with none taken, generation is 2 and takenGeneration 0: one call
    // copies the newest list, the next returns false.
    if (generation == takenGeneration) return false;
    destination = pending;
    takenGeneration = generation;
    return true;
}

void devicePollThreadProc(DeviceListRefresher& r) {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    IMMDeviceEnumerator* enumerator = nullptr;
    // Without COM or an enumerator the thread still runs and answers stop, but its woken passes
    // enumerate nothing.
    if (com &&
        FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator))))
        enumerator = nullptr;
    for (;;) {
        std::unique_lock lock(r.mutex);
        // The time-out only bounds how late a stop is seen; enumeration
        // happens on request alone.
        r.condition.wait_for(lock, std::chrono::milliseconds(200), [&] { return r.wakeRequested || r.stopRequested; });
        if (r.stopRequested) break;
        const bool woken = std::exchange(r.wakeRequested, false);
        lock.unlock();
        // A time-out with no request loops back to the wait; the wake flag is cleared even when no
        // enumerator exists.
        if (!woken || !enumerator) continue;
        std::vector<OutputDeviceRecord> list = listOutputDevices(enumerator);
        lock.lock();
        r.pending.swap(list);
        ++r.generation;
        lock.unlock();
        // The old list is freed here, outside the lock.
    }
    if (enumerator) enumerator->Release();
    if (com) CoUninitialize();
}

bool isPhysicalOutput(const std::u16string& candidateId, const std::u16string& cableId,
                      IMMDeviceEnumerator* enumerator) {
    if (candidateId.empty() || candidateId == cableId || !enumerator) return false;
    IMMDevice* device = nullptr;
    if (FAILED(enumerator->GetDevice(candidateId.c_str(), &device)) || !device) return false;
    DWORD state = 0;
    const bool active = SUCCEEDED(device->GetState(&state)) && state == DEVICE_STATE_ACTIVE;
    const QString name = active ? deviceFriendlyName(device) : QString();
    device->Release();
    return active && !isCableInputName(name);
}

std::u16string keepIfListed(const std::vector<OutputCandidate>& list, const std::u16string& id) {
    for (const OutputCandidate& c : list)
        if (c.id == id) return id;
    return {};
}

std::u16string keepIfListed(const std::vector<OutputDeviceRecord>& list, const std::u16string& id) {
    for (const OutputDeviceRecord& r : list)
        if (r.id == id) return id;
    return {};
}
