#pragma once
// Small pieces that several files of the window library share.
#include <QColor>
#include <QSettings>
#include <QString>

namespace uicommon {

// The program's own settings: HKEY_CURRENT_USER\Software\Sonvari\Sonvari.
inline QSettings appSettings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

// A flag as the log lines of the preview and the tour write it.
inline QString bit(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

// A colour as a style sheet takes it.
inline QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

// The window's header, which the drawer and the pages leave uncovered.
inline constexpr int kHeaderHeight = 52;

}  // namespace uicommon
