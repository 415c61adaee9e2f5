#pragma once
// The built-in feeds of the UI preview, in German and English: the one it
// shows in place of the web service's (one update card and three goal
// cards), and the one of its news line pictures (an update card and a goal).
#include <QByteArray>

namespace SvCard {

// Compact feed JSON ({"ok": true, "cards": [...]}).
QByteArray previewFeed();
QByteArray newsLinePreviewFeed();

}  // namespace SvCard
