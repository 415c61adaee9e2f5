#pragma once
// Enumerates the render endpoints off the capture thread: the cable session
// wakes the refresher when the device list may have changed and later takes
// the new list, so the capture loop never blocks on the device enumerator.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outputs/output_devices.h"
#include "platform/mmdevice.h"

struct DeviceListRefresher {
    DeviceListRefresher() = default;
    // Stops the thread and frees the pending list.
    ~DeviceListRefresher();
    DeviceListRefresher(const DeviceListRefresher&) = delete;
    DeviceListRefresher& operator=(const DeviceListRefresher&) = delete;

    // Stops an earlier thread, clears the stop flag and starts the thread;
    // when no thread can be created the stop flag stays set.
    void start();
    // Sets the stop flag, signals the thread and joins it (within one 200 ms
    // wait slice). Never from the refresher's own thread.
    void stop();
    // True while the stop flag is clear.
    bool isRunning() const;
    // Asks for one enumeration.
    void wake();
    // Copies a list enumerated since the last take into `destination`; false
    // when there is none.
    bool takePending(std::vector<OutputDeviceRecord>& destination);

    // Everything below the thread handle is guarded by `mutex`.
    mutable std::mutex mutex;
    std::condition_variable condition;
    bool wakeRequested = false;
    bool stopRequested = true;
    std::vector<OutputDeviceRecord> pending;
    std::uint64_t generation = 0;
    std::uint64_t takenGeneration = 0;
    std::thread thread;
};

// The session's wake-up of the refresher: the wake flag under the mutex, then
// one signal.
void wakeDeviceListRefresher(DeviceListRefresher& refresher);

// The thread body.
void devicePollThreadProc(DeviceListRefresher& refresher);

// Whether an endpoint the Windows default now points at is a real output the
// session may move onto: not empty, not the cable, found, active, and not
// named as a cable input. Any failing step gives false.
bool isPhysicalOutput(const std::u16string& candidateId, const std::u16string& cableId,
                      IMMDeviceEnumerator* enumerator);

// `id` when the list holds an entry with that id, else an empty id.
std::u16string keepIfListed(const std::vector<OutputCandidate>& list, const std::u16string& id);
std::u16string keepIfListed(const std::vector<OutputDeviceRecord>& list, const std::u16string& id);
