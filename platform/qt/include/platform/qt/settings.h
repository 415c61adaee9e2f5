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
// Qt on Linux cannot be told to use another backend for its native format, so
// this adapter registers a custom format with exactly that behaviour and makes
// it QSettings' default format. The rule for code using settings:
//   - call sv::qt::installRegistrySettingsFormat() once, before the first
//     QSettings is made (after the host root is chosen);
//   - open the store as QSettings() or QSettings(scope) after the organisation
//     and application names are set, or as
//     QSettings(sv::qt::registrySettingsFormat(), scope, org, app);
//   - never QSettings(org, app) or an explicit QSettings::NativeFormat: on
//     Linux those are INI files; they are pointed into the host root's
//     "qt-ini" folder so that such a mistake cannot touch the user's files.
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
