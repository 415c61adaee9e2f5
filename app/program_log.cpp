#include "app/program_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "app/ui_preview_options.h"
#include "platform/time.h"

namespace {

// A file bigger than this is moved aside when a process starts logging.
constexpr qint64 kRotateAbove = 0x4FFFFF;

// The file stays open for the life of the process, on purpose never closed.
QFile* g_file = nullptr;

void putDigits(QByteArray& out, unsigned value, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, width);
}

// Local time from the host clock, digits written by hand so that the user's
// locale never changes them.
QByteArray clockText(const SYSTEMTIME& t, bool millis) {
    QByteArray out;
    putDigits(out, t.wHour, 2);
    out.append(':');
    putDigits(out, t.wMinute, 2);
    out.append(':');
    putDigits(out, t.wSecond, 2);
    if (millis) {
        out.append('.');
        putDigits(out, t.wMilliseconds, 3);
    }
    return out;
}

QByteArray dateText(const SYSTEMTIME& t) {
    QByteArray out;
    putDigits(out, t.wYear, 4);
    out.append('-');
    putDigits(out, t.wMonth, 2);
    out.append('-');
    putDigits(out, t.wDay, 2);
    return out;
}

// The file is a Windows text-mode stream: every "\n" reaches the disk as CR LF.
void writeText(QByteArray bytes) {
    if (!g_file->isOpen()) return;
    bytes.replace("\n", "\r\n");
    g_file->write(bytes);
    g_file->flush();
}

void openLog() {
    const QString folder = programLogFolder();
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/sonvari.log");
    QFileInfo existing(path);
    if (existing.exists() && existing.size() > kRotateAbove) {
        const QString old = path + QStringLiteral(".old");
        QFile::remove(old);
        QFile::rename(path, old);
    }
    g_file = new QFile(path);
    g_file->open(QIODevice::WriteOnly | QIODevice::Append);

    SYSTEMTIME now{};
    GetLocalTime(&now);
    QByteArray header("\n=== Sonvari Session ");
    header += dateText(now) + ' ' + clockText(now, false) + " ===\n";
    header += "BUILD " + QCoreApplication::applicationVersion().toUtf8() + " rev 2\n";
    writeText(header);
}

}  // namespace

QString programLogFolder() {
    const UiPreviewOptions& preview = uiPreviewOptions();
    if (preview.enabled) return QString::fromStdString(preview.dir);
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void appendLog(const QString& text) {
    if (!g_file) openLog();
    SYSTEMTIME now{};
    GetLocalTime(&now);
    writeText(clockText(now, true) + " | " + text.toUtf8() + '\n');
}

LogCallback programLogCallback() {
    return [](const QString& text) { appendLog(text); };
}
