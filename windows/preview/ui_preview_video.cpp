// The tour as a video: the tour runs on its virtual clock at exactly 30
// frames a second, every frame is rendered off screen on the GUI thread and
// written as a numbered PNG on a thread pool, and the sounds that would have
// played go into "timeline.txt". The result is frame-exact whatever the
// machine's speed.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "app/language.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "windows/tour/tour_run.h"
#include "windows/tour/tour_voices.h"
#include "windows/preview/ui_preview.h"
#include "windows/window/user_window.h"

namespace {

constexpr double kFramesPerSecond = 30.0;
// At most this many frames are queued or being written: it bounds memory.
constexpr int kFramesInFlight = 13;
// A tour still running after this much virtual time ends the recording.
constexpr double kVirtualLimitSeconds = 240.0;

// Shared with the pool's writers. Frames in flight and frames that could not
// be written are counted apart, so that a failed frame does not hold a place
// in flight for ever.
struct TourVideoCounters {
    std::atomic<int> inFlight{0};
    std::atomic<int> failed{0};
};

class TourFrameWriter : public QRunnable {
public:
    TourFrameWriter(QImage image, QString path, std::shared_ptr<TourVideoCounters> counters)
        : image_(std::move(image)), path_(std::move(path)), counters_(std::move(counters)) {
        setAutoDelete(true);
    }
    ~TourFrameWriter() override = default;

    void run() override {
        if (!image_.save(path_, "PNG")) counters_->failed.fetch_add(1, std::memory_order_acq_rel);
        counters_->inFlight.fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    QImage image_;
    QString path_;
    std::shared_ptr<TourVideoCounters> counters_;
};

}  // namespace

struct TourVideoRecording {
    QTimer* timer = nullptr;
    QThreadPool* pool = nullptr;
    int frames = 0;
    std::shared_ptr<TourVideoCounters> counters = std::make_shared<TourVideoCounters>();
    std::shared_ptr<QStringList> sounds = std::make_shared<QStringList>();
    QString folder;
    int scale = 2;
    bool ended = false;
};

namespace {

QString soundLine(double seconds, const QString& path) {
    return QStringLiteral("%1\t%2").arg(seconds, 0, 'f', 3).arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));
}

}  // namespace

// Only the recording's own files go: plain files named "frame_*.png" or
// "timeline.txt" directly in the folder, never a folder's content or what a
// link points at.
void removeTourVideoFiles(const QString& folder) {
    const QDir dir(folder);
    const QFileInfoList old = dir.entryInfoList({QStringLiteral("frame_*.png"), QStringLiteral("timeline.txt")},
                                                QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo& file : old)
        if (file.isFile() && !file.isSymLink()) QFile::remove(file.absoluteFilePath());
}

void UserWindow::startTourVideo(const QString& folder) {
    auto rec = std::make_shared<TourVideoRecording>();
    rec->folder = folder;
    rec->scale = std::max(uiPreviewOptions().scale, 2);
    if (!QDir().mkpath(folder)) {
        appendLog(QStringLiteral("UI_PREVIEW FAILED video folder ") + folder);
        QCoreApplication::exit(5);
        return;
    }
    removeTourVideoFiles(folder);

    TourRun* run = tourEnsureRun();
    run->virtualClock = true;
    std::shared_ptr<QStringList> sounds = rec->sounds;
    tourSoundHook() = [run, sounds](const QString& path) { sounds->append(soundLine(run->virtualSeconds, path)); };
    setTourClock(0.0);
    startTour(true);

    rec->pool = new QThreadPool(this);
    rec->pool->setMaxThreadCount(std::max(QThread::idealThreadCount() - 1, 2));
    rec->timer = new QTimer(this);
    rec->timer->setInterval(0);
    connect(rec->timer, &QTimer::timeout, this, [this, rec] { tourVideoWriteFrame(*rec); });
    appendLog(QStringLiteral("UI_PREVIEW video start folder=%1 scale=%2 lang=%3")
                  .arg(folder)
                  .arg(rec->scale)
                  .arg(languageCode()));
    rec->timer->start();
}

void UserWindow::tourVideoWriteFrame(TourVideoRecording& rec) {
    if (rec.ended) return;
    // A frame that could not be written ends the recording now: the rest
    // would be a video with a hole.
    if (rec.counters->failed.load(std::memory_order_acquire) > 0) {
        finishTourVideo(rec, false);
        return;
    }
    if (rec.counters->inFlight.load(std::memory_order_acquire) >= kFramesInFlight) return;

    const int k = rec.frames;
    const double t = k / kFramesPerSecond;
    setTourClock(t);
    tourTick();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QImage image = renderWidgetImage(this, rec.scale).toImage();
    rec.counters->inFlight.fetch_add(1, std::memory_order_acq_rel);
    rec.pool->start(new TourFrameWriter(std::move(image),
                                        QStringLiteral("%1/frame_%2.png").arg(rec.folder).arg(k, 5, 10, QLatin1Char('0')),
                                        rec.counters));
    rec.frames = k + 1;

    const int videoMs = uiPreviewOptions().videoMs;
    const TourRun* run = tourRun;
    if (videoMs > 0 && rec.frames >= std::lround(videoMs / 1000.0 * kFramesPerSecond)) finishTourVideo(rec, true);
    else if (!run->running && run->endTime >= 0.0 && t >= run->endTime + 1.0) finishTourVideo(rec, true);
    else if (t >= kVirtualLimitSeconds) finishTourVideo(rec, false);
}

void UserWindow::finishTourVideo(TourVideoRecording& rec, bool normal) {
    rec.ended = true;
    rec.timer->stop();
    rec.pool->waitForDone();
    tourSoundHook() = nullptr;
    const int failed = rec.counters->failed.load(std::memory_order_acquire);

    const TourRun* run = tourRun;
    QStringList lines{QStringLiteral("fps\t%1").arg(kFramesPerSecond, 0, 'f', 0), QStringLiteral("frames\t%1").arg(rec.frames),
                      QStringLiteral("scale\t%1").arg(rec.scale), QStringLiteral("lang\t%1").arg(languageCode()),
                      QStringLiteral("end\t%1").arg(QLatin1String(tourEndReasonWord(run->endReason)))};
    const QString intro = introSoundPath();
    const QString introName = QFileInfo(intro).fileName();
    const bool introHeard = std::any_of(rec.sounds->begin(), rec.sounds->end(), [&](const QString& line) {
        return line.endsWith(introName, Qt::CaseInsensitive);
    });
    if (!introHeard) lines << soundLine(std::max(run->introStart, 0.0), intro);
    lines << *rec.sounds;

    QFile file(QDir(rec.folder).filePath(QStringLiteral("timeline.txt")));
    bool timeline = false;
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        timeline = file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) > 0;
        file.close();
    }
    appendLog(QStringLiteral("UI_PREVIEW video frames=%1 seconds=%2 sounds=%3 end=%4 timeline=%5%6")
                  .arg(rec.frames)
                  .arg(rec.frames / kFramesPerSecond, 0, 'f', 2)
                  .arg(rec.sounds->size())
                  .arg(QLatin1String(tourEndReasonWord(run->endReason)),
                       timeline ? QStringLiteral("ok") : QStringLiteral("FAILED"),
                       failed ? QStringLiteral(" FRAME WRITE FAILED") : QString()));
    QCoreApplication::exit(normal && timeline && failed == 0 ? 0 : 7);
}
