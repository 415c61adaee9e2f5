#include "history/metrics_csv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <vector>

#include <chrono>
#include <cstring>
#include <cmath>
#include <system_error>
#include <thread>

#include "history/hearing_history.h"
#include "platform/time.h"

namespace {

// How many fresh names a set-aside tries before it gives up moving the file.
constexpr int kFreshNames = 9;

void putDigits(QString& out, unsigned value, int width) {
    QString digits(width, QLatin1Char('0'));
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = QLatin1Char(static_cast<char>('0' + value % 10));
        value /= 10;
    }
    out += digits;
}

// "yyyyMMdd-HHmmss" of the host's local time, digits written by hand.
QString localStamp() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    QString s;
    putDigits(s, t.wYear, 4);
    putDigits(s, t.wMonth, 2);
    putDigits(s, t.wDay, 2);
    s += QLatin1Char('-');
    putDigits(s, t.wHour, 2);
    putDigits(s, t.wMinute, 2);
    putDigits(s, t.wSecond, 2);
    return s;
}

// `base` + suffix, then `base`-2 + suffix ... `base`-9 + suffix.
QString freshName(const QString& base, int k, const QString& suffix) {
    return k <= 1 ? base + suffix : base + QLatin1Char('-') + QString::number(k) + suffix;
}

// Moves `from` to `preferred`; when that is refused (something in the way, a
// name that cannot be replaced) to the first free fresh name. The data is
// never deleted on the way: false means the file is still where it was.
bool moveAside(const QString& from, const QString& preferred, const QString& freshBase, const QString& suffix) {
    if (QFile::rename(from, preferred)) return true;
    for (int k = 1; k <= kFreshNames; ++k) {
        const QString name = freshName(freshBase, k, suffix);
        if (name == preferred || QFileInfo::exists(name)) continue;
        if (QFile::rename(from, name)) return true;
    }
    return false;
}

// A new file for this run when the old one could not be moved.
QString freshMetricsFile(const QString& csvPath, const QString& stamp) {
    const QString base = csvPath + QLatin1Char('.') + stamp;
    for (int k = 1; k <= kFreshNames; ++k) {
        const QString name = freshName(base, k, QStringLiteral(".csv"));
        if (!QFileInfo::exists(name)) return name;
    }
    return freshName(base, kFreshNames + 1, QStringLiteral(".csv"));
}

// Set-aside files under a fresh name ("telemetry.csv.<stamp>[-k].1", ".old",
// ".csv"): each can hold a whole generation, and a name in the way of
// "telemetry.csv.1" that never goes would add one at every rotation. The
// newest few are kept, the older ones go.
constexpr int kKeptSetAsideFiles = 2;

struct SetAside {
    QString name;
    QString stamp;
    int k = 1;
};

// The set-aside files beside `csvPath` (plain files only; what else carries
// such a name is not ours to remove), newest first.
std::vector<SetAside> setAsideFiles(const QString& csvPath) {
    const QFileInfo info(csvPath);
    const QString prefix = info.fileName() + QLatin1Char('.');
    std::vector<SetAside> found;
    const QStringList names = info.absoluteDir().entryList(QStringList{prefix + QLatin1Char('*')},
                                                           QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString& name : names) {
        // <stamp: 8 digits, '-', 6 digits>[-<k>].<1|old|csv>
        const QString rest = name.mid(prefix.size());
        if (rest.size() < 17) continue;
        const QString stamp = rest.left(15);
        bool stampOk = stamp[8] == QLatin1Char('-');
        for (int i = 0; i < 15 && stampOk; ++i)
            if (i != 8 && !stamp[i].isDigit()) stampOk = false;
        if (!stampOk) continue;
        QString tail = rest.mid(15);
        int k = 1;
        if (tail.startsWith(QLatin1Char('-'))) {
            const qsizetype dot = tail.indexOf(QLatin1Char('.'));
            bool ok = false;
            k = dot > 1 ? tail.mid(1, dot - 1).toInt(&ok) : 0;
            if (!ok || k < 2) continue;
            tail = tail.mid(dot);
        }
        if (tail != QLatin1String(".1") && tail != QLatin1String(".old") && tail != QLatin1String(".csv")) continue;
        found.push_back({name, stamp, k});
    }
    std::sort(found.begin(), found.end(), [](const SetAside& a, const SetAside& b) {
        return a.stamp != b.stamp ? a.stamp > b.stamp : a.k > b.k;
    });
    return found;
}

// Keeps the newest set-aside files and removes the others; `inUse` (the
// file this run writes) always stays.
void pruneSetAsideFiles(const QString& csvPath, const QString& inUse) {
    const QDir folder = QFileInfo(csvPath).absoluteDir();
    const QString inUseName = QFileInfo(inUse).fileName();
    int kept = 0;
    for (const SetAside& f : setAsideFiles(csvPath)) {
        if (f.name == inUseName) continue;
        if (kept < kKeptSetAsideFiles) {
            ++kept;
            continue;
        }
        QFile::remove(folder.filePath(f.name));
    }
}

// The metrics file is a Windows text-mode stream: lines end with CR LF.
constexpr char kLineEnd[] = "\r\n";

}  // namespace

QString metricsCsvPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/telemetry.csv");
}

namespace {

QString prepareMetricsTarget(const QString& csvPath, bool rotateNow) {
    const QString stamp = localStamp();
    const QString stamped = csvPath + QLatin1Char('.') + stamp;

    const QFileInfo info(csvPath);
    if (info.exists() && (rotateNow || info.size() > kMetricsRotateAbove)) {
        const QString previous = csvPath + QStringLiteral(".1");
        if (QFileInfo::exists(previous)) QFile::remove(previous);
        if (!moveAside(csvPath, previous, stamped, QStringLiteral(".1"))) return freshMetricsFile(csvPath, stamp);
    }

    QFile current(csvPath);
    if (current.exists() && current.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QByteArray first = current.readLine();
        current.close();
        if (!first.contains(",hold")) {
            if (!moveAside(csvPath, stamped + QStringLiteral(".old"), stamped, QStringLiteral(".old")))
                return freshMetricsFile(csvPath, stamp);
        }
    }
    return csvPath;
}

}  // namespace

QString prepareMetricsFile(const QString& csvPath, bool rotateNow) {
    const QString target = prepareMetricsTarget(csvPath, rotateNow);
    pruneSetAsideFiles(csvPath, target);
    return target;
}

bool EngineStatsRing::start() {
    if (writer_.joinable()) return false;
    try {
        writer_ = std::thread([this] { runCsvWriter(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool EngineStatsRing::drainToCsv(QIODevice* file, HearingHistoryWriter& history) {
    const std::uint64_t end = write_.load(std::memory_order_acquire);
    std::uint64_t next = read_.load(std::memory_order_relaxed);
    if (next == end) return false;

    const bool writeRows = file != nullptr && file->isOpen();
    char row[kEngineStatsRowCapacity];
    for (; next != end; ++next) {
        const EngineStatsRecord& record = slots_[next & kSlotMask];
        if (writeRows) {
            const std::size_t length = formatEngineStatsRow(record, row, sizeof row - 2);
            if (length > 0) {
                row[length] = kLineEnd[0];
                row[length + 1] = kLineEnd[1];
                file->write(row, static_cast<qint64>(length + 2));
            }
        }
        // The history gets loudness to 0.1 LUFS and gain to 0.01 dB, rounded
        // in single precision with halves away from zero.
        const float level = std::roundf(record.lufsM * 10.0f) / 10.0f;
        const float gain = std::roundf(record.gain * 100.0f) / 100.0f;
        Sonvari::HearingHistoryRow finished;
        if (history.bucket.add(static_cast<double>(record.ms), level, gain, finished)) history.appendRow(finished);
    }
    // Release: the slots are read before the producer may reuse them.
    read_.store(end, std::memory_order_release);
    return true;
}

MetricsFile::MetricsFile(const QString& csvPath, std::int64_t limit) : csvPath_(csvPath), limit_(limit) {}

MetricsFile::~MetricsFile() {
    if (file_.isOpen()) file_.close();
}

bool MetricsFile::openForAppend() {
    target_ = prepareMetricsFile(csvPath_);
    if (!openTarget()) return false;
    // Rows go straight to writeData, one write each.
    return open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

bool MetricsFile::openTarget() {
    const QFileInfo before(target_);
    const bool existed = before.exists();
    // A crash can leave the last row cut; the next row must start on a line
    // of its own.
    pendingLineEnd_ = false;
    if (existed && before.size() > 0) {
        QFile tail(target_);
        char last = '\n';
        if (tail.open(QIODevice::ReadOnly) && tail.seek(before.size() - 1) && tail.getChar(&last))
            pendingLineEnd_ = last != '\n';
    }
    file_.setFileName(target_);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    size_ = existed ? before.size() : 0;
    headerSize_ = 0;
    if (!existed) {
        const qint64 header = static_cast<qint64>(std::strlen(kEngineStatsCsvHeader));
        file_.write(kEngineStatsCsvHeader, header);
        file_.write(kLineEnd, 2);
        size_ += header + 2;
        headerSize_ = header + 2;
    }
    return true;
}

qint64 MetricsFile::writeData(const char* data, qint64 length) {
    // A file holding more than its header is rotated before this row would
    // take it past the limit; a new file takes any row.
    const qint64 lineEnd = pendingLineEnd_ ? 2 : 0;
    if (file_.isOpen() && size_ + lineEnd + length > limit_ && size_ > headerSize_) {
        file_.close();
        target_ = prepareMetricsFile(csvPath_, target_ == csvPath_);
        if (!openTarget()) return length;  // rows are dropped, as with a file that never opened
    }
    if (!file_.isOpen()) return length;
    if (pendingLineEnd_ && file_.write(kLineEnd, 2) == 2) {
        size_ += 2;
        pendingLineEnd_ = false;
    }
    const qint64 written = file_.write(data, length);
    if (written > 0) size_ += written;
    return length;
}

void MetricsFile::flushToFile() {
    if (file_.isOpen()) file_.flush();
}

void MetricsFile::close() {
    if (file_.isOpen()) file_.close();
    QIODevice::close();
}

void EngineStatsRing::runCsvWriter() {
    const QString folder = QFileInfo(csvPath_).absolutePath();
    QDir().mkpath(folder);
    HearingHistoryWriter history(folder + QStringLiteral("/hearing_history.csv"));
    MetricsFile file(csvPath_);
    file.openForAppend();

    using Clock = std::chrono::steady_clock;
    auto flushDue = Clock::now() + std::chrono::seconds(1);
    while (writerShouldRun()) {
        const bool took = drainToCsv(&file, history);
        const auto now = Clock::now();
        if (file.isOpen() && now >= flushDue) {
            file.flushToFile();
            flushDue = now + std::chrono::seconds(1);
        }
        if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    history.flush();
    file.close();
}
