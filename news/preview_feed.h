#pragma once
// The built-in feed the UI preview shows in place of the web service's: one
// update card and three goal cards, in German and English.
#include <QByteArray>

namespace SvCard {

// Compact feed JSON ({"ok": true, "cards": [...]}).
QByteArray previewFeed();

}  // namespace SvCard
