/*
 * Builds the store review link and opens it, then records the click. The store app's own scheme is
 * used when it is registered, and otherwise the catalogue's https page. After a link opens, the
 * time is stamped into the settings. The click is then sent with the rating's id, or, while no id
 * exists yet, marked as pending for a later resend.
 */
#include "online/store_review.h"

#include <QDateTime>
#include <QSettings>
#include <QUrlQuery>
#include <algorithm>

#include "app/deployment.h"
#include "online/rating_client.h"
#include "online/rating_state.h"
#include "platform/qt/shell.h"
#include "platform/registry.h"

namespace Sonvari {

namespace {

constexpr char kStoreScheme[] = "ms-windows-store";

// Only the store app's own links and https pages leave the program here.
bool isStoreReviewUrl(const QUrl& url) {
    return url.isValid() && (url.scheme() == QLatin1String(kStoreScheme) || url.scheme() == QLatin1String("https"));
}

}  // namespace

QUrl storeReviewUrl(bool protocolRegistered) {
    const QString id = QString::fromLatin1(Deployment::kStoreListingId);
    QUrl url;
    if (protocolRegistered) {
        url.setScheme(QString::fromLatin1(kStoreScheme));
        url.setHost(QStringLiteral("review"));
        url.setPath(QStringLiteral("/"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("ProductId"), id);
        url.setQuery(query);
    } else {
        url.setScheme(QStringLiteral("https"));
        url.setHost(QString::fromLatin1(Deployment::kStoreCatalogueHost));
        url.setPath(QStringLiteral("/detail/") + id.toLower());
    }
    return url;
}

bool storeProtocolRegistered() {
    // The scheme counts as registered when its class key holds a "URL Protocol" value, whatever
    // that value is.
    return sv::reg::readValue(HKEY_CLASSES_ROOT, u"ms-windows-store", u"URL Protocol").has_value();
}

// A missing key gives 0, and a stored value outside 0 to 5 is clamped into that range.
int storedRatingStars() { return std::clamp(ratingSettings().value(RatingKeys::stars, 0).toInt(), 0, 5); }

bool openStoreReview(RatingClient& client) {
    const bool protocol = storeProtocolRegistered();
    const QUrl url = storeReviewUrl(protocol);
    // Because of the short-circuit, a URL that fails the scheme check is never handed to the
    // shell.
    const bool opened = isStoreReviewUrl(url) && sv::qt::openUrl(url);
    client.say(QStringLiteral("RATING: store link via %1 -> %2")
                   .arg(protocol ? QString::fromLatin1(kStoreScheme) : QStringLiteral("browser"),
                        opened ? QStringLiteral("opened") : QStringLiteral("REFUSED")));
    // A refused link leaves the settings untouched and sends nothing.
    if (!opened) return false;

    QSettings settings = ratingSettings();
    settings.setValue(RatingKeys::storeLinkOpenedAt,
                      ratingIsoTime(QDateTime::fromMSecsSinceEpoch(client.nowMs(), Qt::UTC)));
    const QString ratingId = settings.value(RatingKeys::ratingId).toString();
    // Without a rating id the click cannot be sent yet, so it waits as a flag in the pending
    // bookkeeping.
    if (ratingId.isEmpty()) {
        settings.setValue(RatingKeys::pendingStoreClick, true);
        notePendingRatingItem(settings, client.nowMs());
    } else {
        client.sendStoreClick(ratingId);
    }
    return true;
}

}  // namespace Sonvari
