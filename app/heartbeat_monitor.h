#pragma once
// A small monitor that writes one line about the process's resource use into
// the program log: 2 s after it is made, then every minute.
#include <QObject>
#include <cstdint>

#include "app/program_log.h"

class QTimer;

namespace Sonvari::Diagnostics {

class HeartbeatMonitor : public QObject {
public:
    HeartbeatMonitor(LogCallback log, QObject* parent);
    ~HeartbeatMonitor() override;

    // Measures and logs one line:
    // "HEARTBEAT  ws=<MiB>MB  pvt=<MiB>MB  handles=<n>  gdi=<n>  user=<n>  cpu=<ms>ms".
    void tick();

private:
    QTimer* timer_ = nullptr;
    LogCallback log_;
    std::uint64_t lastCpuMs_ = 0;
};

}  // namespace Sonvari::Diagnostics
