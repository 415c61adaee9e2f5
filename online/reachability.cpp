/*
 * Adapts Qt's network information to the NetworkReachability interface and reports only the Online
 * level as reachable. One system source is made on first use and then shared.
 */
#include "online/reachability.h"

#include <QCoreApplication>
#include <QNetworkInformation>
#include <QPointer>

namespace Sonvari {

namespace {

class SystemReachability final : public NetworkReachability {
public:
    explicit SystemReachability(QObject* parent) : NetworkReachability(parent) {
        // Without a reachability backend, available_ stays false and no signal is connected.
        if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) return;
        QNetworkInformation* info = QNetworkInformation::instance();
        if (!info) return;
        available_ = true;
        connect(info, &QNetworkInformation::reachabilityChanged, this, [this](QNetworkInformation::Reachability r) {
            // Any level below Online, such as Local or Site, is reported as offline.
            emit reachabilityChanged(r == QNetworkInformation::Reachability::Online);
        });
    }
    bool available() const override { return available_; }

private:
    bool available_ = false;
};

}  // namespace

NetworkReachability* systemNetworkReachability() {
    static QPointer<NetworkReachability> source;
    // The QPointer becomes null once the source is deleted along with its application parent, and
    // a later call then makes a new one.
    if (!source) source = new SystemReachability(QCoreApplication::instance());
    return source.data();
}

}  // namespace Sonvari
