// What a UI preview run leaves behind: the sample readings it pictures, the
// "UI_PREVIEW" lines that a script compares between runs (fonts, geometry,
// logos, privacy switches, loaded audio modules), and the picture or workbook
// with the exit code that ends the run.
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <array>
#include <cmath>

#include "app/program_log.h"
#include "history/report/hearing_report_page.h"
#include "platform/facts.h"
#include "platform/kernel.h"
#include "platform/wstring.h"
#include "windows/preview/ui_preview.h"
#include "windows/window/user_window.h"
#include "widgets/lufs_ring.h"

namespace {

// Formats with the fewest digits that still read back as the same double, so a point size of 9
// logs as "9" and 10.5 as "10.5" rather than with a fixed number of decimals.
QString shortest(double value) { return QString::number(value, 'g', QLocale::FloatingPointShortest); }

// Maps the widget's top-left corner into the window's coordinates and adds the widget's own size,
// giving "UI_PREVIEW geom name=x,y,w,h". Placements can then be compared between runs however
// deeply the widget is nested.
void logGeometryLine(UserWindow* window, const QString& name, QWidget* widget) {
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    appendLog(QStringLiteral("UI_PREVIEW geom %1=%2,%3,%4,%5")
                  .arg(name)
                  .arg(at.x())
                  .arg(at.y())
                  .arg(widget->width())
                  .arg(widget->height()));
}

// The widest image of the program's icon file, and how many it holds.
struct IconRead {
    // The image count as the reader reports it. Below 2, the file is read as a single image.
    int frames = 0;
    // Stays null when nothing could be decoded, and callers check isNull before using it.
    QImage best;
};
// For a file with several entries, walks each index and keeps the widest image that decodes,
// skipping indexes the reader cannot jump to. With fewer than two entries, it reads just the
// current image. For example, entries 16, 32 and 256 px wide give frames=3 and a 256 px best.
IconRead readProgramIcon() {
    IconRead out;
    QImageReader reader(QCoreApplication::applicationDirPath() + QStringLiteral("/sonvari.ico"));
    out.frames = reader.imageCount();
    if (out.frames >= 2) {
        for (int i = 0; i < out.frames; ++i) {
            if (!reader.jumpToImage(i)) continue;
            const QImage image = reader.read();
            // The comparison is strict, so on equal widths the earlier image is kept. A null best
            // has width 0, so the first decoded image always wins.
            if (!image.isNull() && image.width() > out.best.width()) out.best = image;
        }
    } else {
        out.best = reader.read();
    }
    return out;
}

}  // namespace

// Writes fixed numbers into the ring and its three labels, skipping any label the window lacks. A
// "+" is added only for zero or positive gains, because 'f' formatting already prints the minus
// sign. For example, -4.6 shows as "-4.6 dB" and 0 shows as "+0.0 dB". The colours do not depend
// on the values.
void setPreviewReadout(UserWindow* window, float gainDb, float lufs, const QString& caption) {
    if (window->ring) window->ring->setGainDb(gainDb);
    if (window->ringValueLabel) {
        window->ringValueLabel->setText(QStringLiteral("%1%2 dB")
                                            .arg(gainDb >= 0.0f ? QStringLiteral("+") : QString())
                                            .arg(static_cast<double>(gainDb), 0, 'f', 1));
        window->ringValueLabel->setStyleSheet(
            QStringLiteral("color:%1;font-size:22px;font-weight:700;background:transparent;").arg(QStringLiteral("#3fb950")));
    }
    if (window->ringLufsLabel) {
        window->ringLufsLabel->setText(QStringLiteral("%1 LUFS").arg(static_cast<double>(lufs), 0, 'f', 1));
        window->ringLufsLabel->setStyleSheet(
            QStringLiteral("color:%1;font-size:12px;font-weight:500;background:transparent;").arg(QStringLiteral("#8b949e")));
    }
    if (window->ringCaptionLabel) window->ringCaptionLabel->setText(caption.toUpper());
}

// Logs the application font, then the geometry of each named control that exists and is visible,
// then four larger areas. Hidden or missing controls write no line, so a control that appears or
// disappears shows up between runs as an added or removed line.
void logPreviewFonts(UserWindow* window) {
    const QFont font = QApplication::font();
    appendLog(QStringLiteral("UI_PREVIEW font family=%1 pt=%2").arg(font.family(), shortest(font.pointSizeF())));
    static const char* const kControls[] = {
        "hamburger",  "mini",       "minimize", "close",  "toGraph",        "toRing",        "modeLight",
        "modeNormal", "modeStrong", "regFull",  "regReduce", "output",      "enable",        "accountPrimary",
        "accountCreate", "svAdopt", "svAdoptGraph", "svAdoptReset", "svAdoptResetGraph"};
    for (const char* name : kControls) {
        QWidget* control = previewControlByName(window, QLatin1String(name));
        if (control && control->isVisible()) logGeometryLine(window, QLatin1String(name), control);
    }
    logPreviewGeometry(window, QStringLiteral("viewStack"), window->viewStack);
    logPreviewGeometry(window, QStringLiteral("ring"), window->ring);
    // The mode card is taken to be the parent of the light-mode button. Without that button,
    // nullptr is passed and no line is written.
    logPreviewGeometry(window, QStringLiteral("modeCard"),
                       window->modeLightButton ? window->modeLightButton->parentWidget() : nullptr);
    logPreviewGeometry(window, QStringLiteral("accountPanel"), window->accountStack);
}

// Writes the same line as logGeometryLine, but writes nothing for a null or hidden widget.
void logPreviewGeometry(UserWindow* window, const QString& name, QWidget* widget) {
    if (!widget || !widget->isVisible()) return;
    logGeometryLine(window, name, widget);
}

QString formatRect(const QRectF& rect) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x(), 0, 'f', 1)
        .arg(rect.y(), 0, 'f', 1)
        .arg(rect.width(), 0, 'f', 1)
        .arg(rect.height(), 0, 'f', 1);
}

// Mouse events pass through to what lies below, and no system background is filled in. Only the
// image's own pixels cover the label this widget is laid over.
PreviewLogo::PreviewLogo(const QImage& image, QWidget* parent) : QWidget(parent), image_(image) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

PreviewLogo::~PreviewLogo() = default;

void PreviewLogo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The image is stretched to the whole widget rect, and the smooth-transform hint makes that
    // stretch filtered rather than nearest-pixel.
    painter.drawImage(QRectF(rect()), image_);
}

// Does nothing at scale 1 or below. For each logo label found, it logs the icon's frame count and
// best width, then scales that image to the label's size times the scale, keeping the aspect
// ratio. For example, a 48x48 label at scale 2 asks for 96x96. The swap runs 100 ms later on the
// window's event loop, and QPointer drops the call if the label has been destroyed by then.
void schedulePreviewLogos(UserWindow* window, int scale) {
    if (scale <= 1) return;
    for (const char* name : {"svLogo", "svConsentLogo"}) {
        auto* label = window->findChild<QLabel*>(QLatin1String(name));
        if (!label) continue;
        // The icon file is read once per label found. A missing label skips both the read and the
        // log line.
        const IconRead icon = readProgramIcon();
        appendLog(QStringLiteral("UI_PREVIEW logo frames=%1 best=%2px").arg(icon.frames).arg(icon.best.width()));
        if (icon.best.isNull()) continue;
        const QSize size(static_cast<int>(std::lround(label->width() * static_cast<double>(scale))),
                         static_cast<int>(std::lround(label->height() * static_cast<double>(scale))));
        const QImage image = icon.best.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPointer<QLabel> guarded(label);
        QTimer::singleShot(100, window, [guarded, image] {
            if (guarded) logPreviewLogoStandIn(guarded, image);
        });
    }
}

// The new widget is a sibling of the label with the label's geometry, is owned by the label's
// parent and is raised above the other siblings. Clearing the label removes its own picture, so
// only the scaled image shows.
void logPreviewLogoStandIn(QLabel* label, const QImage& image) {
    auto* logo = new PreviewLogo(image, label->parentWidget());
    logo->setGeometry(label->geometry());
    label->clear();
    logo->show();
    logo->raise();
    appendLog(QStringLiteral("UI_PREVIEW logo stand-in at %1,%2 %3x%4")
                  .arg(logo->x())
                  .arg(logo->y())
                  .arg(logo->width())
                  .arg(logo->height()));
}

// Scrolls the current settings page so that the stats switch sits 40 px below the top, clamped at
// 0. For example, a switch at y=700 in the page's content gives a scroll value of 660. It then
// logs each of the three switches that exists as name=1 or name=0.
void logPrivacyGroups(UserWindow* window) {
    auto* area = window->pageStack ? qobject_cast<QScrollArea*>(window->pageStack->currentWidget()) : nullptr;
    QWidget* stats = window->findChild<QWidget*>(QStringLiteral("settingsStats"));
    if (area && area->widget() && stats)
        area->verticalScrollBar()->setValue(std::max(stats->mapTo(area->widget(), QPoint(0, 0)).y() - 40, 0));
    QStringList items;
    for (const char* name : {"settingsStats", "settingsExtended", "settingsAiTraining"})
        if (auto* button = window->findChild<QAbstractButton*>(QLatin1String(name)))
            items << QStringLiteral("%1=%2").arg(QLatin1String(name), button->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    appendLog(QStringLiteral("UI_PREVIEW settings page at the privacy groups: ") + items.join(QLatin1Char(' ')));
}

// Grabs the widget directly at scale 1 or below. Otherwise it renders into an image sized
// widget×scale with a device pixel ratio of scale, so logical painting lands on more pixels. For
// example, 400x300 at scale 2 gives an 800x600 image with dpr 2.
QPixmap renderWidgetImage(QWidget* widget, int scale) {
    if (!widget) return QPixmap();
    if (scale <= 1) return widget->grab(widget->rect());
    const QSize size(static_cast<int>(std::lround(widget->width() * static_cast<double>(scale))),
                     static_cast<int>(std::lround(widget->height() * static_cast<double>(scale))));
    QImage image(size, QImage::Format_RGBA8888_Premultiplied);
    // A null image yields a null pixmap, which savePreviewSheet counts as a failed save.
    if (image.isNull()) return QPixmap();
    image.setDevicePixelRatio(scale);
    // Starts transparent, so areas the widget leaves unpainted stay transparent in the PNG.
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(widget->rect()),
                   QWidget::DrawWindowBackground | QWidget::DrawChildren | QWidget::IgnoreMask);
    return QPixmap::fromImage(image);
}

// Enumerates the process's modules and keeps the lower-cased base names containing any audio word.
// It returns "modules=N audio=[a,b]", or "modules=? audio=?" when the enumeration call fails. The
// count is capped at the 1024-entry array, because needed reports the bytes for every module.
QString loadedAudioModules() {
    static const char* const kAudioWords[] = {"audioses", "mmdevapi", "avrt", "audioeng", "wdmaud", "dsound"};
    std::array<HMODULE, 1024> modules{};
    DWORD needed = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), modules.data(), static_cast<DWORD>(sizeof(modules)), &needed))
        return QStringLiteral("modules=? audio=?");
    const std::size_t count = std::min<std::size_t>(needed / sizeof(HMODULE), modules.size());
    QStringList audio;
    for (std::size_t i = 0; i < count; ++i) {
        char16_t name[260] = {};
        const DWORD length = K32GetModuleBaseNameW(GetCurrentProcess(), modules[i], name, 260);
        // Clamping the length to 259 keeps the string within the 260-element buffer.
        const QString base = QString::fromUtf16(name, static_cast<qsizetype>(std::min<DWORD>(length, 259))).toLower();
        for (const char* word : kAudioWords)
            if (base.contains(QLatin1String(word))) {
                audio << base;
                // Stops after the first matching word, so a name containing several words is
                // listed once.
                break;
            }
    }
    return QStringLiteral("modules=%1 audio=[%2]").arg(count).arg(audio.join(QLatin1Char(',')));
}

// Runs in a fixed order: the optional workbook export is logged, then the click result is checked,
// then the picture is taken and saved, then the process exits. A workbook failure is only logged
// and does not change the exit code.
void savePreviewSheet(const PreviewPictureJob& job) {
    UserWindow* window = job.window;
    if (!job.workbookPath.isEmpty() && window->reportPage) {
        const bool written = window->reportPage->exportWorkbook(job.workbookPath);
        appendLog(QStringLiteral("UI_PREVIEW sheet %1 %2").arg(written ? QStringLiteral("saved") : QStringLiteral("FAILED"),
                                                               job.workbookPath));
    }
    QWidget* target = job.target ? job.target : window;
    if (!job.clickName.isEmpty()) {
        logPreviewClickResult(window, job.clickName);
        // The flag is shared with the click timer. When it is missing or still false, the run is
        // flagged as failed, but the picture is still taken.
        if (job.clickHappened && *job.clickHappened) {
            // The click may have closed what was to be pictured.
            if (target != window && target->isHidden() && window->isVisible()) target = window;
        } else {
            window->flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED click %1 did not happen").arg(job.clickName));
        }
    }
    QPixmap picture;
    // For report_png, the report page's own rendered image is used, so job.scale does not apply.
    if (job.reportPng && window->reportPage) picture = QPixmap::fromImage(window->reportPage->renderImage());
    else picture = renderWidgetImage(target, job.scale);
    // A null picture is never passed to save and counts as a failed save.
    const bool saved = !picture.isNull() && picture.save(job.outPath, "PNG");
    appendLog(QStringLiteral("UI_PREVIEW %1 %2 px=%3x%4 dpr=%5 %6")
                  .arg(saved ? QStringLiteral("saved") : QStringLiteral("FAILED"), job.outPath)
                  .arg(picture.width())
                  .arg(picture.height())
                  .arg(shortest(picture.devicePixelRatio()), loadedAudioModules()));
    // Exits with 5 when the PNG was not saved, with 6 when it was saved but some step flagged a
    // failure, and with 0 otherwise.
    QCoreApplication::exit(!saved ? 5 : window->previewFailed ? 6 : 0);
}
