#pragma once
// Opening web pages, documents and folders, as QDesktopServices::openUrl does
// on Windows: through ShellExecute's "open" verb of the host, so every
// request is in the shell record ("sonvari-host shell log") and reaches the
// desktop only where the host hands it over (SONVARI_HOST_XDG_OPEN=1). The
// program calls these, never QDesktopServices or xdg-open, and links in
// labels are not opened by Qt itself (setOpenExternalLinks(false), with
// linkActivated connected to openUrl).
#include <QString>
#include <QUrl>

namespace sv::qt {

// A local file or folder URL goes to ShellExecute as its path, any other URL
// in its encoded form. False (with the last error set) when the host refuses,
// as QDesktopServices::openUrl reports a failure.
bool openUrl(const QUrl& url);
// A folder in the Explorer (a document opens in its program).
bool openFolder(const QString& path);

}  // namespace sv::qt
