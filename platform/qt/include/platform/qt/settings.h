#pragma once
// QSettings on the simulated host's registry, as Qt on Windows keeps it.
//
// On Windows the native settings format is the registry:
// QSettings("Org", "App") is HKEY_CURRENT_USER\Software\Org\App (system scope:
// HKEY_LOCAL_MACHINE), groups are subkeys, and values are stored with Qt's
// Windows types (QString REG_SZ, int/uint REG_DWORD, qint64/quint64
// REG_QWORD, QStringList REG_MULTI_SZ, everything else as text in Qt's
// "@ByteArray(...)"/"@Variant(...)" forms, REG_BINARY when that text holds a
// zero character). Values read back with the same types.
//
// Qt on Linux keeps its native format in INI files and offers no way to plug
// in another native backend. This adapter registers a custom format with the
// registry behaviour, makes it QSettings' default format, and (linked into the
// executable with it) provides QSettings' native-format constructors so that
// they use it:
//   QSettings("Org", "App"), QSettings(scope, "Org", "App"),
//   QSettings(QSettings::NativeFormat, scope, "Org", "App"), QSettings() and
//   QSettings(scope) (after the organisation and application names are set)
// all reach HKEY_CURRENT_USER\Software\Org\App (system scope: HKEY_LOCAL_MACHINE).
// The first such constructor installs the format when nobody did; calling
// sv::qt::installRegistrySettingsFormat() at start-up makes it explicit (and
// links the constructors in). A change of the host root is followed.
// Settings opened on an explicit file name stay files; INI paths of Qt's own
// are pointed into the host root's "qt-ini" folder, never the user's files.
// Every value set through QSettings is in the registry (raw reads in other
// processes see it once the QSettings is synchronised or destroyed) and every
// registry change by any process is seen by the next QSettings made (or the
// next sync()). A registry override of HKEY_CURRENT_USER (an application hive)
// redirects the user scope as well.
#include <QSettings>

namespace sv::qt {

QSettings::Format installRegistrySettingsFormat();
// The registered format (registers it on first use without changing the
// default format).
QSettings::Format registrySettingsFormat();

}  // namespace sv::qt
