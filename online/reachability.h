#pragma once
// Network reachability as the online clients see it: whether a reachability
// source exists, and a signal when the internet becomes reachable (or stops
// being). The system source is Qt's network information; tests hand in a
// source they switch themselves.
#include <QObject>

namespace Sonvari {

class NetworkReachability : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // False when no reachability backend could be loaded: nothing is reported.
    virtual bool available() const = 0;

signals:
    // online: the internet is reachable (Qt's highest reachability level).
    void reachabilityChanged(bool online);
};

// Qt's network information; made once, a child of the application object.
// Never null.
NetworkReachability* systemNetworkReachability();

// A source that reports only what it is told.
class ManualNetworkReachability final : public NetworkReachability {
    Q_OBJECT
public:
    explicit ManualNetworkReachability(bool available = true, QObject* parent = nullptr)
        : NetworkReachability(parent), available_(available) {}
    bool available() const override { return available_; }
    void report(bool online) { emit reachabilityChanged(online); }

private:
    bool available_;
};

}  // namespace Sonvari
