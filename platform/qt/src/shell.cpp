/*
 * Opens a URL or a local path with the shell's "open" verb: local-file URLs are passed as plain
 * paths, other URLs as their encoded text, and a ShellExecuteW result above 32 counts as success.
 */
#include "platform/qt/shell.h"

#include <string>

#include "platform/shell.h"

namespace sv::qt {

bool openUrl(const QUrl& url) {
    if (!url.isValid() || url.isEmpty()) return false;
    const QString target = url.isLocalFile() ? url.toLocalFile() : QString::fromUtf8(url.toEncoded());
    const std::u16string file = target.toStdU16String();
    HINSTANCE result = ShellExecuteW(nullptr, u"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<std::intptr_t>(result) > 32;
}

bool openFolder(const QString& path) { return openUrl(QUrl::fromLocalFile(path)); }

}  // namespace sv::qt
