/*
 * Builds the drawer's hearing report page: a header with period tabs and the period's range label,
 * a fixed-height canvas that paints the current ReportView with a reveal animation, and two export
 * buttons. Data comes through the loader: loadFromAppData reads the files on a worker and
 * onReportFilesLoaded stores the shared ticks and rows. Tab clicks go to requestPeriod, which
 * computes the period on a worker; setPeriod and applyTicks compute it on the calling thread.
 * Every computed period ends in showReport, which stores its range, stats and view and animates or
 * repaints the canvas. The spreadsheet export runs on a worker that holds the shared data it
 * reads.
 */
#include "history/report/hearing_report_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "app/ui_preview_options.h"
#include "history/report/report_drawing.h"
#include "history/report/report_export.h"
#include "history/report/report_image.h"
#include "widgets/page_chrome.h"
#include "widgets/theme.h"

namespace {

// Paints the owner's current view, with `progress` as the reveal factor; progress starts at 1.0,
// so a paint before any animation shows the whole report.
class ReportCanvas : public QWidget {
public:
    explicit ReportCanvas(HearingReportPage* owner) : QWidget(owner), page(owner) {
        // Runs progress from 0 to 1 over 700 ms with an ease-out curve; each new value is stored
        // and a repaint is scheduled.
        anim.setDuration(700);
        anim.setStartValue(0.0);
        anim.setEndValue(1.0);
        anim.setEasingCurve(QEasingCurve::OutCubic);
        QObject::connect(&anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            progress = value.toDouble();
            update();
        });
    }

    // The report animates in anew.
    void restartReveal() {
        // Stopping first makes a reveal that is restarted mid-run begin again from 0 instead of
        // carrying on from its current value.
        anim.stop();
        progress = 0.0;
        anim.start();
    }

    HearingReportPage* page;
    QVariantAnimation anim;
    double progress = 1.0;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        drawReport(p, QRectF(rect()), page->view, i18n_main::strings().reportReduction, false, progress);
    }
    // Every show of the canvas restarts the reveal, so reopening the page animates the report
    // again.
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        restartReveal();
    }
};

}  // namespace

// ticks and historyRows start as empty shared vectors, so setPeriod, request and the workers can
// dereference them before any load.
HearingReportPage::HearingReportPage(QWidget* parent)
    : QWidget(parent),
      ticks(std::make_shared<const std::vector<Sonvari::ReportTick>>()),
      historyRows(std::make_shared<const std::vector<Sonvari::HearingHistoryRow>>()),
      dataFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)) {
    const i18n_main::Strings& texts = i18n_main::strings();
    setStyleSheet(QStringLiteral("background:transparent;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    header->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(12);
    // A tab click goes to requestPeriod, the worker path, so the GUI thread never computes a
    // period for the tabs.
    periodTabs = makePageTabs(header, texts.reportToday, texts.report7Days, texts.reportAll,
                              QStringLiteral("svReportPeriod"), [this](int index) { requestPeriod(index); });
    headerLayout->addWidget(periodTabs, 0, Qt::AlignVCenter);
    headerLayout->addStretch();
    rangeLabel = new QLabel(header);
    rangeLabel->setStyleSheet(
        QStringLiteral("color:%1;font-size:11px;background:transparent;").arg(ThemeColors::muted.name()));
    headerLayout->addWidget(rangeLabel, 0, Qt::AlignBottom);
    layout->addWidget(header);
    layout->addSpacing(16);

    auto* reportCanvas = new ReportCanvas(this);
    reportCanvas->setStyleSheet(QStringLiteral("background:transparent;"));
    reportCanvas->setFixedHeight(424);
    canvas = reportCanvas;
    layout->addWidget(canvas);
    layout->addSpacing(6);

    auto* buttons = new QWidget(this);
    buttons->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* buttonLayout = new QHBoxLayout(buttons);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(4);
    auto makeButton = [buttons](const QString& text, const QString& name) {
        auto* button = new QPushButton(text, buttons);
        button->setObjectName(name);
        button->setFixedHeight(28);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(mutedLinkButtonStyle());
        return button;
    };
    QPushButton* png = makeButton(texts.reportSaveImage, QStringLiteral("svReportPng"));
    QPushButton* sheet = makeButton(texts.reportSaveSheet, QStringLiteral("svReportSheet"));
    buttonLayout->addStretch();
    buttonLayout->addWidget(png);
    buttonLayout->addSpacing(18);
    buttonLayout->addWidget(sheet);
    layout->addWidget(buttons);
    connect(png, &QPushButton::clicked, this, &HearingReportPage::exportPng);
    connect(sheet, &QPushButton::clicked, this, &HearingReportPage::exportXlsx);
}

HearingReportPage::~HearingReportPage() = default;

ReportRequest HearingReportPage::request() const {
    // A snapshot of the current period, the local time from previewNowLocal, the zone and the
    // string table, taken on the GUI thread for a worker to use.
    return ReportRequest{period, previewNowLocal(), zone, &i18n_main::strings()};
}

void HearingReportPage::selectPeriod(int newPeriod) {
    // The period is clamped to 0..2. The tab index is clamped again to the number of labels, and
    // is 0 when there are none: for example, period 2 with two labels selects tab 1.
    period = std::clamp(newPeriod, 0, 2);
    if (periodTabs) {
        periodTabs->current = periodTabs->labels.isEmpty()
                                  ? 0
                                  : std::clamp(period, 0, static_cast<int>(periodTabs->labels.size()) - 1);
        periodTabs->update();
    }
}

void HearingReportPage::setPeriod(int newPeriod) {
    selectPeriod(newPeriod);
    loader.dropPendingPreparations();
    // Computed here on the calling thread from the stored shared data, so the view, the stats and
    // the range are current when this returns.
    showReport(prepareReport(period, previewNowLocal(), zone, *historyRows, *ticks, i18n_main::strings()));
}

void HearingReportPage::requestPeriod(int newPeriod) {
    selectPeriod(newPeriod);
    // The shared pointers are copied into the job, so the worker keeps its vectors alive even if
    // ticks or historyRows are replaced meanwhile. A result reaches showReport only when no newer
    // prepare followed.
    loader.prepare(this, ticks, historyRows, request(), [this](PreparedReport report) { showReport(std::move(report)); });
}

void HearingReportPage::showReport(PreparedReport report) {
    // The period's bounds are kept for workbookInput, which passes them to the spreadsheet.
    periodFromMs = report.fromMs;
    periodToMs = report.toMs;
    stats = report.stats;
    view = std::move(report.view);
    rangeLabel->setText(view.rangeText);
    auto* reportCanvas = static_cast<ReportCanvas*>(canvas);
    // A hidden canvas is only repainted; its showEvent starts the reveal once it appears.
    if (reportCanvas->isVisible()) reportCanvas->restartReveal();
    else reportCanvas->update();
}

void HearingReportPage::applyTicks(std::vector<Sonvari::ReportTick> samples) {
    // The pointer is replaced, not the vector: a worker still holding the old vector keeps reading
    // it unchanged.
    ticks = std::make_shared<const std::vector<Sonvari::ReportTick>>(std::move(samples));
    setPeriod(period);
}

void HearingReportPage::loadFromAppData() {
    // Each call counts as a new load; only the newest load's callback reaches onReportFilesLoaded.
    loader.start(this, dataFolder, request(), [this](SharedTicks loadedTicks, SharedRows rows, PreparedReport report) {
        onReportFilesLoaded(std::move(loadedTicks), std::move(rows), std::move(report));
    });
}

void HearingReportPage::onReportFilesLoaded(SharedTicks samples, SharedRows rows, PreparedReport report) {
    historyRows = std::move(rows);
    ticks = std::move(samples);
    // A period chosen while the load ran is computed anew on the new data.
    if (report.period == period) {
        loader.dropPendingPreparations();
        showReport(std::move(report));
    } else {
        requestPeriod(period);
    }
}

// The static_cast holds because the constructor always sets canvas to a ReportCanvas.
double HearingReportPage::revealProgress() const { return static_cast<const ReportCanvas*>(canvas)->progress; }

QImage HearingReportPage::renderImage() const { return renderReportImage(view, font(), i18n_main::strings()); }

ReportWorkbookInput HearingReportPage::workbookInput() const {
    ReportWorkbookInput in;
    // Raw pointers into the shared vectors: they stay valid only while something holds those
    // vectors, which is why exportXlsx keeps copies of the shared pointers.
    in.rows = historyRows.get();
    in.ticks = ticks.get();
    in.periodFromMs = periodFromMs;
    in.periodToMs = periodToMs;
    in.stats = stats;
    in.english = isEnglish();
    in.exportTime = previewNowLocal();
    in.zone = zone;
    in.iconPng = applicationIconPng();
    return in;
}

bool HearingReportPage::exportWorkbook(const QString& path) { return writeReportWorkbook(path, workbookInput()); }

void HearingReportPage::exportPng() { exportReportPicture(this, renderImage(), isEnglish(), dialogs); }

void HearingReportPage::exportXlsx() {
    const bool english = isEnglish();
    const QString path = askSpreadsheetPath(this, english, dialogs);
    // An empty path means the question was not answered, and nothing is written.
    if (path.isEmpty()) return;
    // The worker holds the data it reads for as long as it runs.
    const ReportWorkbookInput input = workbookInput();
    // Copies of both shared pointers travel with the job, so the vectors behind input.rows and
    // input.ticks survive any later replacement of ticks or historyRows.
    auto keep = std::make_pair(ticks, historyRows);
    // Set by the job on the worker and read by the completion callback; it is shared so both
    // lambdas see the same flag.
    auto written = std::make_shared<bool>(false);
    loader.run(
        this, [input, keep, path, written] { *written = writeReportWorkbook(path, input); },
        [this, english, written] {
            // The warning appears only when writeReportWorkbook returned false.
            if (!*written) warnSpreadsheetNotWritten(this, english, dialogs);
        });
}
