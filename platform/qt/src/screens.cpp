/*
 * Carries the host's monitor list into Qt in two places. Before the application object exists, it
 * writes the offscreen platform's screen file from the monitors and points QT_QPA_PLATFORM at it.
 * Later, availableGeometry maps a QScreen back to its monitor, by name or by geometry, and returns
 * that monitor's work area.
 */
#include "platform/qt/screens.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>

#include "platform/display.h"
#include "platform/hostroot.h"

namespace sv::qt {
namespace {

// Width and height are right minus left and bottom minus top, so {0,0,1920,1080} becomes
// QRect(0,0,1920,1080).
QRect toQRect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

}  // namespace

void useHostScreens() {
    // Before anything of Qt reads its folders: the first use of the root
    // points them at the simulated user's (platform/hostroot.h).
    sv::host::root();
    // After a successful run the variable is no longer exactly "offscreen", so a second call
    // writes nothing.
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen") return;
    QJsonArray screens;
    for (const sv::host::Monitor& m : sv::host::monitors()) {
        const QRect r = toQRect(m.bounds);
        // Each monitor becomes one screen at 96 DPI with ratio 1, so Qt's units equal the
        // monitor's pixels.
        screens.append(QJsonObject{{QStringLiteral("name"), QString::fromStdString(m.name)},
                                   {QStringLiteral("x"), r.x()},
                                   {QStringLiteral("y"), r.y()},
                                   {QStringLiteral("width"), r.width()},
                                   {QStringLiteral("height"), r.height()},
                                   {QStringLiteral("logicalDpi"), 96},
                                   {QStringLiteral("logicalBaseDpi"), 96},
                                   {QStringLiteral("dpr"), 1}});
    }
    const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("screens"), screens}}).toJson();
    const std::filesystem::path file = sv::host::pathIn("display/offscreen-screens.json");
    // When the file cannot be written, the variable keeps plain "offscreen" and Qt gets no
    // configuration file.
    if (!sv::host::writeFileAtomic(file, std::string_view(json.constData(), static_cast<std::size_t>(json.size()))))
        return;
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray::fromStdString(file.string()));
}

QRect availableGeometry(const QScreen* screen) {
    if (!screen) return {};
    const QRect geometry = screen->geometry();
    const std::string name = screen->name().toStdString();
    const std::vector<sv::host::Monitor> set = sv::host::monitors();
    const sv::host::Monitor* match = nullptr;
    // Names are tried first; when several monitors share a name, the last one wins.
    for (const sv::host::Monitor& m : set)
        if (m.name == name) match = &m;
    if (!match)
        for (const sv::host::Monitor& m : set)
            if (toQRect(m.bounds) == geometry) match = &m;
    if (!match) return screen->availableGeometry();
    // A scaled screen (device pixel ratio) is smaller in Qt's units than the monitor.
    const QRect bounds = toQRect(match->bounds), work = toQRect(match->work);
    // At equal size the work area is moved by the screen's offset from the monitor. For example, a
    // 1920x1080 monitor with work 0,0,1920,1040 gives QRect(0,0,1920,1040).
    if (bounds.size() == geometry.size()) return work.translated(geometry.topLeft() - bounds.topLeft());
    // For a scaled screen, offset and size scale per axis. At ratio 2 the screen is 960x540, so sx
    // = sy = 0.5, and a 1920x1040 work area becomes 960x520.
    const double sx = double(geometry.width()) / bounds.width(), sy = double(geometry.height()) / bounds.height();
    const QPoint offset = work.topLeft() - bounds.topLeft();
    return QRect(geometry.x() + qRound(offset.x() * sx), geometry.y() + qRound(offset.y() * sy),
                 qRound(work.width() * sx), qRound(work.height() * sy));
}

}  // namespace sv::qt
