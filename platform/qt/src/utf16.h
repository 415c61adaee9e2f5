#pragma once
// Qt's strings and the host's UTF-16 strings hold the same code units.
#include <QString>
#include <string>
#include <string_view>

namespace sv::qt {

inline std::u16string u16(const QString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
}

inline QString qs(std::u16string_view s) {
    return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}

}  // namespace sv::qt
