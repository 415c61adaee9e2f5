#pragma once
// Writing a whole file so that it is either complete or not there: the bytes go
// to a temporary file beside the target, which replaces the target only once
// everything is on disk. A failed or short write leaves an existing file as it
// was and creates none.
#include <QByteArray>
#include <QString>

// True when `path` now holds exactly `bytes`.
bool writeFileAtomically(const QString& path, const QByteArray& bytes);
