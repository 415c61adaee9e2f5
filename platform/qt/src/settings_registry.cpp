// The registry-backed QSettings format.
#include "utf16.h"
//
// Qt keeps custom formats in files and re-reads a file only when its size or
// time changed. Here every "file" is a link that the registry keeps per
// application key ("<vendor>/<app>.reg" for Software\<vendor>\<app>), pointing
// at the hive's stamp file, which changes with every change to the hive by any
// process: Qt then reads again, and reading means reading the registry key.
// Writing applies the difference between what Qt last read and what it now
// holds, value by value, so changes made meanwhile by others to other values
// survive.
#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QFileDevice>
#include <QHash>
#include <QMutex>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>

#include <atomic>
#include <filesystem>
#include <set>

#include "platform/hostroot.h"
#include "platform/qt/settings.h"
#include "platform/registry.h"
#include "platform/wstring.h"

namespace sv::qt {
namespace detail {
bool nativeConstructorsLinked();
QSettings::Format installedRegistryFormat();
QSettings::Format readyRegistryFormat();
}  // namespace detail

namespace {

// Set once by registrySettingsFormat; Qt's id for the "reg" format, used when its paths are
// pointed.
QSettings::Format g_format = QSettings::InvalidFormat;
// Holds the format once installRegistrySettingsFormat has finished and InvalidFormat until then;
// it is stored last there, so a reader that sees it also sees the paths and the default format in
// place.
std::atomic<int> g_installed{QSettings::InvalidFormat};
// Set by pointPaths before it sets the paths; readyRegistryFormat points them again when
// sv::host::generation() differs.
std::atomic<std::uint64_t> g_pathsGeneration{0};  // host root the paths point into
// Never destroyed: a thread the program leaves running at its end may still
// use it while the process's exit handlers run.
QMutex& g_mutex = *new QMutex;  // guards g_lastSeen
// Per settings file name, the map Qt last read or successfully wrote; writeFunc diffs against it.
// A file not read yet gives an empty map, so every value is written and none is deleted.
QHash<QString, QSettings::SettingsMap>& g_lastSeen = *new QHash<QString, QSettings::SettingsMap>;


// --- Qt's text forms of values (as Qt writes them on Windows) -------------

QString variantToString(const QVariant& v) {
    QString result;
    // Strings and numbers are stored as plain text; a text that begins with '@' gets a second one,
    // so "@home" becomes "@@home" and reading never takes it for a typed form such as
    // "@Size(...)".
    switch (v.metaType().id()) {
        case QMetaType::UnknownType:
            result = QStringLiteral("@Invalid()");
            break;
        case QMetaType::QByteArray: {
            QByteArray a = v.toByteArray();
            // Each byte becomes one Latin-1 character, so bytes 0 to 255 survive; stringToVariant
            // turns them back with toLatin1.
            result = QStringLiteral("@ByteArray(") + QLatin1StringView(a.constData(), a.size()) + u')';
            break;
        }
        case QMetaType::QString:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Bool:
        case QMetaType::Float:
        case QMetaType::Double: {
            result = v.toString();
            // Text holding a zero character is wrapped, and toRegistry then stores it as
            // REG_BINARY so reading restores it whole.
            if (result.contains(QChar::Null))
                result = QStringLiteral("@String(") + result + u')';
            else if (result.startsWith(u'@'))
                result.prepend(u'@');
            break;
        }
        case QMetaType::QRect: {
            QRect r = v.toRect();
            result = QStringLiteral("@Rect(%1 %2 %3 %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
            break;
        }
        case QMetaType::QSize: {
            QSize s = v.toSize();
            result = QStringLiteral("@Size(%1 %2)").arg(s.width()).arg(s.height());
            break;
        }
        case QMetaType::QPoint: {
            QPoint p = v.toPoint();
            result = QStringLiteral("@Point(%1 %2)").arg(p.x()).arg(p.y());
            break;
        }
        // Any other type, lists included, is serialized with QDataStream at the Qt 4.0 stream
        // version and stored byte for byte as Latin-1 text.
        default: {
            QByteArray a;
            {
                QDataStream s(&a, QIODevice::WriteOnly);
                s.setVersion(QDataStream::Qt_4_0);
                s << v;
            }
            result = QStringLiteral("@Variant(") + QLatin1StringView(a.constData(), a.size()) + u')';
            break;
        }
    }
    return result;
}

QList<int> intArgs(QStringView inner) {
    QList<int> out;
    // Empty parts from repeated spaces are skipped, and a part that is not a number gives 0, so "1
    // x" yields {1, 0}.
    for (auto part : inner.split(u' ', Qt::SkipEmptyParts)) out.append(part.toInt());
    return out;
}

QVariant stringToVariant(const QString& s) {
    // Only a text that starts with '@' and ends with ')' is taken as a typed form; anything else,
    // including a form with the wrong count of numbers such as "@Size(1)", comes back as the
    // string itself.
    if (s.startsWith(u'@')) {
        if (s.endsWith(u')')) {
            QStringView v(s);
            // The slice lengths are the prefix lengths: "@ByteArray(" has 11 characters,
            // "@String(" 8, "@Variant(" 9, "@DateTime(" 10, "@Rect(" and "@Size(" 6, and "@Point("
            // 7.
            if (s.startsWith(QLatin1StringView("@ByteArray("))) return QVariant(v.sliced(11).chopped(1).toLatin1());
            if (s.startsWith(QLatin1StringView("@String("))) return QVariant(v.sliced(8).chopped(1).toString());
            if (s.startsWith(QLatin1StringView("@Variant(")) || s.startsWith(QLatin1StringView("@DateTime("))) {
                // The second character tells the two forms apart; date-times are read with the Qt
                // 5.6 stream version, other variants with the Qt 4.0 version that variantToString
                // writes.
                bool dt = s.at(1) == u'D';
                QByteArray a = v.sliced(dt ? 10 : 9).toLatin1();
                QDataStream stream(&a, QIODevice::ReadOnly);
                stream.setVersion(dt ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
                QVariant result;
                stream >> result;
                return result;
            }
            if (s.startsWith(QLatin1StringView("@Rect("))) {
                auto a = intArgs(v.sliced(6).chopped(1));
                if (a.size() == 4) return QVariant(QRect(a[0], a[1], a[2], a[3]));
            } else if (s.startsWith(QLatin1StringView("@Size("))) {
                auto a = intArgs(v.sliced(6).chopped(1));
                if (a.size() == 2) return QVariant(QSize(a[0], a[1]));
            } else if (s.startsWith(QLatin1StringView("@Point("))) {
                auto a = intArgs(v.sliced(7).chopped(1));
                if (a.size() == 2) return QVariant(QPoint(a[0], a[1]));
            } else if (s == QLatin1StringView("@Invalid()")) {
                return QVariant();
            }
        }
        // Undoes the doubled '@' that variantToString adds, so "@@home" reads as "@home".
        if (s.startsWith(QLatin1StringView("@@"))) return QVariant(s.sliced(1));
    }
    return QVariant(s);
}

QVariant stringListToVariantList(const QStringList& l) {
    // If every entry that starts with '@' is escaped as "@@", the result is a QStringList with one
    // '@' dropped from each escaped entry; a single entry with a lone '@' makes the whole list a
    // QVariantList decoded from the original texts. For example, {"a", "@@b"} gives {"a", "@b"},
    // and {"a", "@Size(1 2)"} gives {"a", QSize(1, 2)}.
    QStringList out = l;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QString& str = out.at(i);
        if (str.startsWith(u'@')) {
            if (str.size() < 2 || str.at(1) != u'@') {
                QVariantList list;
                for (const auto& s : l) list.append(stringToVariant(s));
                return list;
            }
            out[i].remove(0, 1);
        }
    }
    return QVariant(out);
}

QStringList variantListToStringList(const QVariantList& l) {
    QStringList out;
    for (const auto& v : l) out.append(variantToString(v));
    return out;
}

// Writes UTF-16 code units low byte first, as the registry stores text; "A" with a terminator is
// 41 00 00 00.
std::vector<BYTE> utf16Bytes(const QString& s, bool terminator) {
    std::vector<BYTE> out;
    for (QChar c : s) {
        out.push_back(static_cast<BYTE>(c.unicode() & 0xFF));
        out.push_back(static_cast<BYTE>(c.unicode() >> 8));
    }
    if (terminator) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

QString bytesToQString(const std::vector<BYTE>& d, bool stopAtZero) {
    QString s;
    // A trailing odd byte is dropped; with stopAtZero the text ends at the first zero unit, where
    // a REG_SZ terminator sits.
    for (std::size_t i = 0; i + 1 < d.size(); i += 2) {
        char16_t c = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
        if (stopAtZero && c == 0) break;
        s.append(QChar(c));
    }
    return s;
}

sv::reg::Value toRegistry(const QVariant& value) {
    sv::reg::Value out;
    switch (value.metaType().id()) {
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            QStringList l = variantListToStringList(value.toList());
            // REG_MULTI_SZ separates entries by zeros and ends at an empty one, so an empty entry
            // or one holding a zero character cannot be stored there; such a list goes as one
            // REG_SZ holding its variantToString text.
            bool multi = true;
            for (const auto& s : l)
                if (s.isEmpty() || s.contains(QChar::Null)) multi = false;
            if (multi) {
                out.type = REG_MULTI_SZ;
                for (const auto& s : l) {
                    auto b = utf16Bytes(s, true);
                    out.data.insert(out.data.end(), b.begin(), b.end());
                }
                // The final extra zero pair ends the list; an empty list is just these two bytes.
                out.data.push_back(0);
                out.data.push_back(0);
            } else {
                out.type = REG_SZ;
                out.data = utf16Bytes(variantToString(value), true);
            }
            break;
        }
        case QMetaType::Int:
        case QMetaType::UInt: {
            out.type = REG_DWORD;
            qint32 i = value.toInt();
            // Low byte first: 258 is stored as 02 01 00 00.
            for (int k = 0; k < 4; ++k) out.data.push_back(static_cast<BYTE>(static_cast<quint32>(i) >> (8 * k)));
            break;
        }
        case QMetaType::LongLong:
        case QMetaType::ULongLong: {
            out.type = REG_QWORD;
            qint64 i = value.toLongLong();
            for (int k = 0; k < 8; ++k) out.data.push_back(static_cast<BYTE>(static_cast<quint64>(i) >> (8 * k)));
            break;
        }
        // Bools, doubles, strings, rects and the rest go as their variantToString text, so true is
        // stored as "true".
        default: {
            // A zero character cannot live in a REG_SZ: such text goes as REG_BINARY.
            QString s = variantToString(value);
            bool binary = s.contains(QChar::Null);
            out.type = binary ? REG_BINARY : REG_SZ;
            // Binary text gets no terminator, so fromRegistry reads every byte back, zeros
            // included.
            out.data = utf16Bytes(s, !binary);
            break;
        }
    }
    return out;
}

QVariant fromRegistry(const sv::reg::Value& v) {
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            // The text ends at the first zero, so a stored terminator is not part of the value.
            return stringToVariant(bytesToQString(v.data, true));
        case REG_MULTI_SZ: {
            QStringList l;
            for (const auto& s : sv::reg::bytesToMultiString(v.data)) l.append(qs(s));
            return stringListToVariantList(l);
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
            if (v.data.size() == 4) {
                quint32 u = 0;
                // Builds the number from the highest byte down, which reads the data as
                // little-endian; the big-endian type is then byte-swapped. A DWORD always comes
                // back as int, whatever type was written.
                for (int k = 3; k >= 0; --k) u = (u << 8) | v.data[static_cast<std::size_t>(k)];
                if (v.type == REG_DWORD_BIG_ENDIAN)
                    u = (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
                return QVariant(static_cast<int>(u));
            }
            // Data of the wrong size falls through and is read as text.
            break;
        case REG_QWORD:
            if (v.data.size() == 8) {
                quint64 u = 0;
                for (int k = 7; k >= 0; --k) u = (u << 8) | v.data[static_cast<std::size_t>(k)];
                return QVariant(static_cast<qint64>(u));
            }
            break;
        default:
            break;
    }
    // REG_BINARY and other types are read as UTF-16 text without stopping at zeros, which restores
    // text that toRegistry stored as binary.
    return stringToVariant(bytesToQString(v.data, false));
}

// --- Where a settings "file" lives in the registry -------------------------

struct Place {
    HKEY root = nullptr;
    std::u16string key;  // below the root
};

// Maps a link path to a registry key, trying the HKEY_CURRENT_USER link folder first and then
// HKEY_LOCAL_MACHINE's: "<vendor>/<app>.reg" gives Software\<vendor>\<app>, and "<vendor>.reg"
// gives Software\<vendor>\OrganizationDefaults. A deeper path, a path outside both folders or
// another extension gives false.
bool placeOf(const QString& fileName, Place* place) {
    namespace fs = std::filesystem;
    fs::path file = fs::path(fileName.toStdString()).lexically_normal();
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        fs::path dir = sv::reg::applicationLinkFolder(root).lexically_normal();
        fs::path rel = file.lexically_relative(dir);
        // An empty relative path, or one that starts with "..", lies outside this root's folder,
        // so the next root is tried.
        if (rel.empty() || rel.native().rfind("..", 0) == 0) continue;
        if (rel.extension() != ".reg") continue;
        rel.replace_extension();
        std::vector<std::u16string> parts;
        for (const auto& p : rel) parts.push_back(sv::fromUtf8(p.string()));
        place->root = root;
        if (parts.size() == 2)
            place->key = u"Software\\" + parts[0] + u"\\" + parts[1];
        else if (parts.size() == 1)
            place->key = u"Software\\" + parts[0] + u"\\OrganizationDefaults";
        else
            return false;
        return true;
    }
    return false;
}

// Registry names keep '/', which separates groups in Qt: Qt on Windows shows
// it as '\' (and writes '\' back as '/').
QString escapedName(const std::u16string& n) {
    QString s = qs(n);
    // The key's unnamed default value is shown to Qt as ".".
    if (s.isEmpty()) return QStringLiteral(".");
    s.replace(u'/', u'\\');
    return s;
}

std::u16string registryName(const QString& q) {
    if (q == QLatin1StringView(".")) return std::u16string();
    QString s = q;
    s.replace(u'\\', u'/');
    return u16(s);
}

void readTree(HKEY key, const QString& prefix, QSettings::SettingsMap& map, int depth) {
    // Recursion stops at 64 levels of subkeys, and the values below that depth are left out.
    if (depth > 64) return;
    // Values come first, enumerated by index until the call fails, which includes running out of
    // values; a value that readValue cannot read is left out.
    for (DWORD i = 0;; ++i) {
        std::vector<char16_t> name(REG_MAX_VALUE_NAME + 1);
        // In, the buffer size in characters; out, the name's length, which builds the name without
        // its terminator.
        DWORD chars = static_cast<DWORD>(name.size());
        LSTATUS st = RegEnumValueW(key, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (st != ERROR_SUCCESS) break;
        std::u16string n(name.data(), chars);
        if (auto v = sv::reg::readValue(key, u"", n)) map.insert(prefix + escapedName(n), fromRegistry(*v));
    }
    for (DWORD i = 0;; ++i) {
        char16_t name[REG_MAX_KEY_NAME + 1];
        DWORD chars = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::u16string child(name, chars);
        HKEY h;
        // A subkey that cannot be opened is skipped rather than treated as a failure.
        if (RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) continue;
        // Subkey names become '/'-separated group prefixes, so value "x" under subkey "g" reads as
        // "g/x".
        readTree(h, prefix + escapedName(child) + u'/', map, depth + 1);
        RegCloseKey(h);
    }
}

bool readFunc(QIODevice& device, QSettings::SettingsMap& map) {
    // Only a file device whose name maps to a registry place can be read; any other gives false,
    // which Qt takes as a failed read.
    auto* file = qobject_cast<QFileDevice*>(&device);
    Place place;
    if (!file || !placeOf(file->fileName(), &place)) return false;
    map.clear();
    HKEY h;
    // A key that does not exist yet reads as an empty map, and the read still succeeds.
    if (RegOpenKeyExW(place.root, place.key.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS) {
        readTree(h, QString(), map, 0);
        RegCloseKey(h);
    }
    QMutexLocker lock(&g_mutex);
    // Kept so that the next write changes only what differs from this read.
    g_lastSeen.insert(file->fileName(), map);
    return true;
}

// "group/sub/name" -> subkey "group\sub", value "name".
void splitKey(const QString& qtKey, std::u16string* subKey, std::u16string* valueName) {
    QStringList parts = qtKey.split(u'/');
    *valueName = registryName(parts.takeLast());
    subKey->clear();
    for (const auto& p : parts) {
        if (!subKey->empty()) *subKey += u'\\';
        *subKey += u16(p);
    }
}

bool writeFunc(QIODevice& device, const QSettings::SettingsMap& map) {
    auto* file = qobject_cast<QFileDevice*>(&device);
    Place place;
    if (!file || !placeOf(file->fileName(), &place)) return false;
    QSettings::SettingsMap before;
    {
        QMutexLocker lock(&g_mutex);
        // Copied under the lock, so the registry work below runs without holding it.
        before = g_lastSeen.value(file->fileName());
    }
    bool ok = true;
    std::set<std::u16string> emptied;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        // Values Qt held before but no longer holds are deleted; ERROR_FILE_NOT_FOUND counts as
        // success, since the value may already be gone.
        if (map.contains(it.key())) continue;
        std::u16string sub, name;
        splitKey(it.key(), &sub, &name);
        std::u16string full = place.key + (sub.empty() ? u"" : u"\\" + sub);
        LSTATUS st = RegDeleteKeyValueW(place.root, full.c_str(), name.c_str());
        if (st != ERROR_SUCCESS && st != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) ok = false;
        // The value's key is kept so it can be removed below if this deletion left it empty.
        if (!sub.empty()) emptied.insert(full);
    }
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        auto old = before.constFind(it.key());
        // Unchanged values are not written, so a value another process changed meanwhile keeps
        // that change. The type check is needed because QVariant can compare values of different
        // types as equal, such as 1 and 1.0, and a change of type must still be written.
        if (old != before.cend() && old.value() == it.value() && old.value().metaType() == it.value().metaType())
            continue;
        std::u16string sub, name;
        splitKey(it.key(), &sub, &name);
        std::u16string full = place.key + (sub.empty() ? u"" : u"\\" + sub);
        if (sv::reg::writeValue(place.root, full, name, toRegistry(it.value())) != ERROR_SUCCESS) ok = false;
    }
    // Groups whose last value went: remove the subkeys that are now empty,
    // deepest first, as Qt on Windows removes a group's key.
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
        std::u16string key = *it;
        // std::set orders a key before its longer subkeys, so the reverse walk meets deeper keys
        // first. From each, parent keys are deleted while they are empty, stopping at the
        // application key itself, at the first key still holding values or subkeys, or at a key
        // that cannot be opened.
        while (key.size() > place.key.size()) {
            HKEY h;
            if (RegOpenKeyExW(place.root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) break;
            DWORD subs = 0, vals = 0;
            RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, &vals, nullptr, nullptr, nullptr,
                             nullptr);
            RegCloseKey(h);
            if (subs || vals) break;
            RegDeleteKeyW(place.root, key.c_str());
            // Steps up to the parent: Software\V\A\G\H becomes Software\V\A\G.
            key.resize(key.rfind(u'\\'));
        }
    }
    // After a failed write the old snapshot is kept, so the next write tries the same differences
    // again.
    if (!ok) return false;
    {
        QMutexLocker lock(&g_mutex);
        g_lastSeen.insert(file->fileName(), map);
    }
    // What Qt stores in the "file" is only a change mark.
    device.write("\n");
    return true;
}

void pointPaths() {
    // Recorded before the paths are set, so readyRegistryFormat compares against the root these
    // paths belong to.
    g_pathsGeneration.store(sv::host::generation(), std::memory_order_release);
    // Qt maps a QSettings of this format to "<link folder>/<vendor>/<app>.reg", the form that
    // placeOf accepts.
    QSettings::setPath(g_format, QSettings::UserScope,
                       QString::fromStdString(sv::reg::applicationLinkFolder(HKEY_CURRENT_USER).string()));
    QSettings::setPath(g_format, QSettings::SystemScope,
                       QString::fromStdString(sv::reg::applicationLinkFolder(HKEY_LOCAL_MACHINE).string()));
    // Settings opened the Linux way (INI files) stay inside the host root.
    QString ini = QString::fromStdString((sv::host::root() / "qt-ini").string());
    for (auto f : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(f, QSettings::UserScope, ini + QStringLiteral("/user"));
        QSettings::setPath(f, QSettings::SystemScope, ini + QStringLiteral("/system"));
    }
}

}  // namespace

QSettings::Format registrySettingsFormat() {
    // Double-checked: the atomic flag skips the lock once registration is done, and the second
    // check under the lock keeps two first callers from both registering.
    static std::atomic<bool> registered{false};
    static QMutex once;
    if (!registered.load(std::memory_order_acquire)) {
        QMutexLocker lock(&once);
        if (!registered.load(std::memory_order_relaxed)) {
            // Case-insensitive, so link paths that differ only in case name the same settings.
            g_format = QSettings::registerFormat(QStringLiteral("reg"), &readFunc, &writeFunc, Qt::CaseInsensitive);
            // The link folders can move when the registry override changes, so the paths are set
            // again then.
            sv::reg::onOverrideChanged([] { pointPaths(); });
            registered.store(true, std::memory_order_release);
        }
    }
    return g_format;
}

QSettings::Format installRegistrySettingsFormat() {
    QSettings::Format f = registrySettingsFormat();
    // The paths are set before the format becomes the default, so a QSettings created afterwards
    // finds the links.
    pointPaths();
    QSettings::setDefaultFormat(f);
    if (!detail::nativeConstructorsLinked())
        sv::host::log("settings: Qt's native settings constructors were not found; QSettings(org, app) stays INI");
    // Published last, once the paths and the default format are in place.
    g_installed.store(f, std::memory_order_release);
    return f;
}

QSettings::Format detail::installedRegistryFormat() {
    return static_cast<QSettings::Format>(g_installed.load(std::memory_order_acquire));
}

QSettings::Format detail::readyRegistryFormat() {
    static QMutex* const mutex = new QMutex;  // never destroyed, as the host's other state
    QMutexLocker lock(mutex);
    // The first caller installs the format, and the mutex keeps two callers from doing it at once.
    if (g_installed.load(std::memory_order_acquire) == QSettings::InvalidFormat) return installRegistrySettingsFormat();
    // A new host root (tests give each case its own): the paths follow it.
    if (g_pathsGeneration.load(std::memory_order_acquire) != sv::host::generation()) pointPaths();
    return static_cast<QSettings::Format>(g_installed.load(std::memory_order_acquire));
}

}  // namespace sv::qt
