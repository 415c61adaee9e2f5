#pragma once
// The hand-over to the store's review page: through the store app's protocol
// when Windows has it registered, else the product's page of the store's web
// catalogue in the browser. Opened through the host's shell, and only an
// address of the store's own scheme or an https one.
#include <QUrl>

namespace Sonvari {

class RatingClient;

// "ms-windows-store://review/?ProductId=<id>" or the web listing
// "https://<catalogue>/detail/<id in lower case>".
QUrl storeReviewUrl(bool protocolRegistered);
// HKEY_CLASSES_ROOT\ms-windows-store holds a "URL Protocol" value.
bool storeProtocolRegistered();
// rating/stars clamped to 0 to 5.
int storedRatingStars();
// Opens the review page. On success notes the time and sends the store click
// (or keeps it until the rating has an id). False when the shell refused.
bool openStoreReview(RatingClient& client);

}  // namespace Sonvari
