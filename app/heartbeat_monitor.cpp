/*
 * Logs the process's memory, handle, GUI-object and CPU-time figures through a callback. A
 * 60-second repeating timer drives it, plus one extra tick 2 seconds after construction. Both
 * timers are tied to the monitor, so they stop when it is destroyed.
 */
#include "app/heartbeat_monitor.h"

#include <QTimer>

#include "platform/facts.h"
#include "platform/kernel.h"

namespace Sonvari::Diagnostics {

namespace {

std::uint64_t hundredNs(const FILETIME& t) {
    // FILETIME counts 100 ns units in two 32-bit halves. Dividing by 10000 gives milliseconds, so
    // 25,000,000 units make 2500 ms.
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

HeartbeatMonitor::HeartbeatMonitor(LogCallback log, QObject* parent)
    : QObject(parent), timer_(new QTimer(this)), log_(std::move(log)) {
    timer_->setInterval(60000);
    connect(timer_, &QTimer::timeout, this, &HeartbeatMonitor::tick);
    timer_->start();
    QTimer::singleShot(2000, this, &HeartbeatMonitor::tick);
}

HeartbeatMonitor::~HeartbeatMonitor() = default;

void HeartbeatMonitor::tick() {
    HANDLE self = GetCurrentProcess();
    std::uint64_t workingSetMb = 0;
    std::uint64_t privateMb = 0;
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof(memory);
    if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory))) {
        // Shifting by 20 truncates to whole MiB: 157,286,399 bytes are logged as 149.
        workingSetMb = static_cast<std::uint64_t>(memory.WorkingSetSize) >> 20;
        privateMb = static_cast<std::uint64_t>(memory.PrivateUsage) >> 20;
    }
    DWORD handles = 0;
    if (!GetProcessHandleCount(self, &handles)) handles = 0;
    const DWORD gdi = GetGuiResources(self, GR_GDIOBJECTS);
    const DWORD user = GetGuiResources(self, GR_USEROBJECTS);
    FILETIME created{}, exited{}, kernel{}, userTime{};
    if (GetProcessTimes(self, &created, &exited, &kernel, &userTime))
        lastCpuMs_ = (hundredNs(kernel) + hundredNs(userTime)) / 10000;

    if (!log_) return;
    log_(QStringLiteral("HEARTBEAT  ws=%1MB  pvt=%2MB  handles=%3  gdi=%4  user=%5  cpu=%6ms")
             .arg(workingSetMb)
             .arg(privateMb)
             .arg(handles)
             .arg(gdi)
             .arg(user)
             .arg(lastCpuMs_));
}

}  // namespace Sonvari::Diagnostics
