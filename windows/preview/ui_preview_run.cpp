// The conductor of a UI preview run: pins the clock, resolves the named
// state, puts the real (off-screen) window into it with fixed readings and
// made-up history, arms the watchdog and the timers of the simulated input
// and the diagnostics, and ends with the picture or the tour video. The
// process ends from one of those timers; there is no other way out.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QStringListModel>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "history/hearing_history.h"
#include "history/report/hearing_report_page.h"
#include "windows/window/mini_overlay.h"
#include "windows/preview/ui_preview.h"
#include "windows/preview/ui_preview_news.h"
#include "windows/window/user_window.h"
#include "widgets/drawer_widgets.h"
#include "widgets/icon_buttons.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "windows/ui_common.h"

namespace {

// The base time for the adoption tracker's simulated steps. Later steps add offsets of 100, 1700
// or 3100 ms, so only those differences matter.
constexpr std::int64_t kAdoptBaseMs = 1000000;
constexpr std::uint64_t kHeldMarker = 0x5356;  // any non-null held-volume token
// Sample addresses for the signed-in header and the sign-in suggestion list.
const QString kSampleEmail = QStringLiteral("lena.berger@example.com");
const QString kSecondEmail = QStringLiteral("jonas.weber@example.org");

// %1 is the colour, %2 the font size in px, and %3 extra CSS appended as given.
const char* const kReadoutStyle = "color:%1;font-size:%2px;font-weight:700;background:transparent;%3";
const char* const kLufsStyle = "color:%1;font-size:12px;font-weight:500;background:transparent;";

using uicommon::bit;

// What the state name asks for beyond the window's view.
struct PreviewRequest {
    // After normalise has run, this holds only the base view name, such as "ring", "tray" or
    // "page_settings".
    QString state;    // the working state after normalisation
    QString package;  // a valid "news_" package state, or empty
    int adoptVariant = 0;  // 0 none, 1 armed or waiting, 2 adopted
    // Set only by the "_waiting" suffix. Together with adoptVariant 1, it adds a later tracker
    // step and a -100 readout.
    bool waiting = false;
    // Set by the "_held" suffix or by either reset state. The window then starts with adoptHeldKey
    // set.
    bool held = false;
    bool ringTip = false;
    bool resetTip = false;
    bool resetTrigger = false;
    bool adoptTrigger = false;
    // Scrolls the settings page to its end after 300 ms. With settingsConfirm set, the page's
    // reset button is also clicked.
    bool settingsAtEnd = false;
    bool settingsConfirm = false;
    bool settingsPrivacy = false;
    // Selects the tray view with the enable button switched off.
    bool trayBypass = false;
};

// Peels the state name in a fixed order, each step seeing the previous result: first the reset
// aliases or "_held", then the settings aliases, then one adopt suffix, then the last aliases.
// "ring_tip_armed_held" becomes held, then adoptVariant 1, then ringTip with "ring". In the
// reverse order, "ring_held_armed" loses only "_armed" and stays "ring_held".
void normalise(PreviewRequest& r) {
    QString& s = r.state;
    if (s == QLatin1String("reset_tip") || s == QLatin1String("reset_trigger")) {
        r.held = true;
        (s == QLatin1String("reset_tip") ? r.resetTip : r.resetTrigger) = true;
        s = QStringLiteral("ring");
    } else if (s.endsWith(QLatin1String("_held"))) {
        r.held = true;
        // Chops the length of the suffix just matched: 5 for "_held", 6 for "_armed" and 8 for the
        // others.
        s.chop(5);
    }
    if (s == QLatin1String("page_settings_confirm") || s == QLatin1String("page_settings_end")) {
        r.settingsAtEnd = true;
        r.settingsConfirm = s == QLatin1String("page_settings_confirm");
        s = QStringLiteral("page_settings");
    } else if (s == QLatin1String("page_settings_privacy")) {
        r.settingsPrivacy = true;
        s = QStringLiteral("page_settings");
    }
    if (s.endsWith(QLatin1String("_armed"))) {
        r.adoptVariant = 1;
        s.chop(6);
    } else if (s.endsWith(QLatin1String("_waiting"))) {
        r.adoptVariant = 1;
        r.waiting = true;
        s.chop(8);
    } else if (s.endsWith(QLatin1String("_adopted"))) {
        r.adoptVariant = 2;
        s.chop(8);
    }
    if (s == QLatin1String("ring_tip")) {
        r.ringTip = true;
        s = QStringLiteral("ring");
    } else if (s == QLatin1String("adopt_trigger")) {
        r.adoptTrigger = true;
        s = QStringLiteral("ring");
    } else if (s == QLatin1String("tray_bypass")) {
        r.trayBypass = true;
        s = QStringLiteral("tray");
    }
}

// Six hours of level graph with five loud and quiet swings.
void pushGraphSamples(LevelGraph* graph) {
    constexpr float kPi = 3.14159f;
    graph->setTargetLufs(-18.0f);
    // Produces 600 samples. The three sines give a wavy baseline near -19.6 LUFS.
    for (int i = 0; i < 600; ++i) {
        const float x = static_cast<float>(i);
        float level = 1.1f * std::sin(x / 19.0f) - 19.6f + 0.7f * std::sin(x / 5.3f) + 0.4f * std::sin(x / 2.1f);
        // Each range adds a half-sine bump that starts and ends near zero. The fourth range
        // subtracts, giving a quiet dip instead of a loud swing.
        if (i >= 56 && i <= 114) level += 9.0f * std::sin((x - 55.0f) / 60.0f * kPi);
        else if (i >= 196 && i <= 264) level += 12.5f * std::sin((x - 195.0f) / 70.0f * kPi);
        else if (i >= 326 && i <= 369) level += 8.0f * std::sin((x - 325.0f) / 45.0f * kPi);
        else if (i >= 401 && i <= 454) level -= 7.5f * std::sin((x - 400.0f) / 55.0f * kPi);
        else if (i >= 486 && i <= 544) level += 11.0f * std::sin((x - 485.0f) / 60.0f * kPi);
        // The output moves 90% of the way toward -18, with the gain clamped to -14..+5 dB. For
        // example, level -10 gives gain -7.2 and output -17.2, while level -25 gives 6.3, clamped
        // to 5, and output -20.
        const float gain = std::clamp((-18.0f - level) * 0.9f, -14.0f, 5.0f);
        graph->pushSample(level, level + gain);
    }
}

// Cuts only, never boosts: 85% of the way toward -18, clamped to -14..0. For example, level -10
// gives -6.8, and level -25 gives 0.
float reportGain(float level) { return std::clamp((-18.0f - level) * 0.85f, -14.0f, 0.0f); }

// Made-up report data: six hours of samples ending now, and for the workbook
// another 29 days of thinner copies, of which those older than 26 hours are
// folded into quarter-hour history rows as the exposure history folds them.
void fillReport(HearingReportPage* page, bool workbook) {
    const double nowMs = static_cast<double>(previewNowLocal().toMSecsSinceEpoch());
    // 216000 ticks at 100 ms span 21600 s, so starting 21660 s back makes the last tick about 60 s
    // before now.
    const double startMs = nowMs - 21660.0 * 1000.0;
    // A xorshift32 state with a fixed seed, so the noise is the same on every run.
    std::uint32_t x = 2654435769u;
    std::vector<Sonvari::ReportTick> samples;
    samples.reserve(216000);
    for (int i = 0; i < 216000; ++i) {
        const double s = i / 10.0;
        // s is seconds since the start and b is the index of the five-minute block.
        const int b = static_cast<int>(s / 300.0);
        // Blocks 5, 17, 29 and so on lose their first 120 s, leaving gaps in the data.
        if (b % 12 == 5 && std::fmod(s, 300.0) < 120.0) continue;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        float level = static_cast<float>(4.0 * std::sin(1.7 * b) - 15.5 + 2.5 * std::sin(0.6 * b) + 1.2 * std::sin(s / 3.1) +
                                         ((x & 0xFFFFu) / 65535.0 - 0.5) * 0.8);
        // Adds an 8 LUFS spike during the first 0.6 s of every 41 s.
        if (std::fmod(s, 41.0) < 0.6) level += 8.0f;
        samples.push_back({startMs + 100.0 * i, level, reportGain(level)});
    }

    std::vector<Sonvari::HearingHistoryRow> rows;
    if (workbook) {
        const std::size_t base = samples.size();
        // j counts days back from 1 to 34, skipping 3, 10, 17, 24 and 31, which leaves 29 days.
        for (int j = 1; j <= 34; ++j) {
            if (j % 7 == 3) continue;
            const float offset = static_cast<float>(1.6 * std::sin(0.9 * j) - 0.8 * std::cos(0.37 * j));
            // Copies every 3rd to 7th tick depending on the day, so older days are thinner than
            // today.
            const std::size_t step = static_cast<std::size_t>(j % 5 + 3);
            for (std::size_t k = 0; k < base; k += step) {
                const float level = samples[k].lufsM + offset;
                samples.push_back({samples[k].ms - j * 86400000.0, level, reportGain(level)});
            }
        }
        // The bucket needs ticks in ascending time, and the stable sort keeps ticks with equal
        // times in their existing order.
        std::stable_sort(samples.begin(), samples.end(),
                         [](const Sonvari::ReportTick& a, const Sonvari::ReportTick& b) { return a.ms < b.ms; });
        // Ticks older than 93600 s (26 h) go through the bucket. Newer ones stay as raw ticks.
        const double cutOffMs = nowMs - 93600.0 * 1000.0;
        HearingHistoryBucket bucket;
        std::vector<Sonvari::ReportTick> recent;
        for (const Sonvari::ReportTick& t : samples) {
            if (t.ms >= cutOffMs) {
                recent.push_back(t);
                continue;
            }
            Sonvari::HearingHistoryRow finished;
            // A row is kept only when add reports that it finished one.
            if (bucket.add(t.ms, t.lufsM, t.gain, finished)) rows.push_back(finished);
        }
        samples = std::move(recent);
    }
    if (!rows.empty()) {
        page->historyRows = std::make_shared<const std::vector<Sonvari::HearingHistoryRow>>(std::move(rows));
        // Calls setPeriod with the page's current period after historyRows is replaced.
        page->setPeriod(page->period);
    }
    // Ticks are applied after the history rows are in place. The workbook then switches to period
    // 2.
    page->applyTicks(std::move(samples));
    if (workbook) page->setPeriod(2);
}

// The label is a child of the window and is sized to its text before it is placed.
QLabel* tipLabel(QWidget* window, const QString& text, bool rich) {
    auto* label = new QLabel(text, window);
    label->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    label->setStyleSheet(
        QStringLiteral("QLabel{background:%1;color:%2;border:1px solid %3;border-radius:8px;padding:12px 16px;font-size:13px;}")
            .arg(QStringLiteral("#161b22"), QStringLiteral("#e6edf3"), QStringLiteral("#30363d")));
    label->adjustSize();
    return label;
}

}  // namespace

// Places the tip 2 px right of and 18 px below the anchor, with x clamped to keep an 8 px margin
// on each side. The inner max keeps the upper bound at least 8 when the label is wider than the
// window. For example, a 400 px window, a 200 px label and anchor x 300 give x 192.
void placePreviewTip(QWidget* window, const QPoint& anchor, const QString& text, bool rich) {
    QLabel* label = tipLabel(window, text, rich);
    const int x = std::clamp(anchor.x() + 2, 8, std::max(8, window->width() - label->width() - 8));
    label->move(x, anchor.y() + 18);
    label->raise();
    label->show();
}

// Does not stop the run. The flag changes the exit code to 6 only if the picture is saved.
void UserWindow::flagPreviewFailure(const QString& line) {
    appendLog(line);
    previewFailed = true;
}

void UserWindow::startUiPreview() {
    const UiPreviewOptions& options = uiPreviewOptions();
    const i18n_main::Strings& texts = i18n_main::strings();
    // Pins the preview's notion of now, so readouts and made-up history come out the same on every
    // run.
    previewPinnedTime() = QDateTime(QDate(2026, 9, 22), QTime(21, 0));
    // The news page's second on screen is measured on a clock that runs.
    newsSeams.clock = previewViewClock();

    PreviewRequest r;
    r.state = QString::fromStdString(options.state);
    const QString variable = QString::fromLocal8Bit(qgetenv("SV_PREVIEW_STATE")).trimmed();
    QString package;
    // A "news_" state names a package state directly. Plain "ring" takes one from the environment
    // variable when that is set.
    if (r.state.startsWith(QLatin1String("news_"))) package = r.state;
    else if (r.state == QLatin1String("ring") && !variable.isEmpty()) package = variable;
    if (!package.isEmpty()) {
        if (isValidPackageStateName(package)) r.package = package;
        else flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED package state name: ") + package);
        r.state = QStringLiteral("ring");
    }
    normalise(r);
    const QString& state = r.state;
    // Writes these values to the stored settings before applyPreviewState opens the settings page
    // further down.
    if (r.settingsPrivacy) {
        QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        settings.setValue(QStringLiteral("telemetry/anonymous"), false);
        settings.setValue(QStringLiteral("telemetry/extended"), true);
        settings.setValue(QStringLiteral("telemetry/aiTraining"), false);
        settings.setValue(QStringLiteral("telemetry/consentVersion"), QStringLiteral("2.0"));
        settings.setValue(QStringLiteral("telemetry/dialogShown"), true);
    }

    appendLog(QStringLiteral("UI_PREVIEW start state=%1 out=%2 lang=%3 scaleEnv=%4")
                  .arg(state, QString::fromStdString(options.outPath), languageCode(),
                       QString::fromLocal8Bit(qgetenv("QT_SCALE_FACTOR"))));
    if (!r.package.isEmpty())
        appendLog(QStringLiteral("UI_PREVIEW package state=%1 owner=%2").arg(r.package, QStringLiteral("P7")));

    // Exits with 4 if no other timer has ended the run first. The limit is 20 s for a picture and
    // 900 s when a tour video is recorded.
    QTimer::singleShot(options.videoDir.empty() ? 20000 : 900000, qApp, [] {
        appendLog(QStringLiteral("UI_PREVIEW watchdog - no picture"));
        QCoreApplication::exit(4);
    });

    // The window is laid out and painted but kept off the screen. It is moved to 0,0 so geometry
    // lines are comparable between runs.
    setAttribute(Qt::WA_DontShowOnScreen);
    move(0, 0);
    installPreviewToolTipBlocker();

    if (r.trayBypass && enableButton) enableButton->setChecked(false);

    // Readout.
    const bool defaultReadout = state == QLatin1String("ring") || state == QLatin1String("graph") ||
                                state == QLatin1String("menu") || state == QLatin1String("mini") ||
                                state == QLatin1String("tray") || state.startsWith(QLatin1String("mic_hint")) ||
                                state.startsWith(QLatin1String("compat_notice"));
    // Shows a status word in place of the dB number. Size 14 adds letter spacing. The LUFS style
    // is set only when there is LUFS text.
    auto statusReadout = [this](float gain, const QString& status, int px, const char* color, const QString& lufs,
                                const QString& caption) {
        if (ring) ring->setGainDb(gain);
        const QString extra = px == 14 ? QStringLiteral("letter-spacing:0.5px;") : QString();
        if (ringValueLabel) {
            ringValueLabel->setText(status);
            ringValueLabel->setStyleSheet(QString::fromLatin1(kReadoutStyle).arg(QLatin1String(color)).arg(px).arg(extra));
        }
        if (ringLufsLabel) {
            ringLufsLabel->setText(lufs);
            if (!lufs.isEmpty()) ringLufsLabel->setStyleSheet(QString::fromLatin1(kLufsStyle).arg(QStringLiteral("#8b949e")));
        }
        if (ringCaptionLabel) ringCaptionLabel->setText(caption.toUpper());
    };
    if (defaultReadout) {
        setPreviewReadout(this, -4.6f, -19.2f, texts.classFilm);
    } else if (state == QLatin1String("ring_optimal")) {
        statusReadout(0.0f, texts.statusOptimal, 22, "#3fb950", QStringLiteral("-18.1 LUFS"), texts.classMusic);
    } else if (state == QLatin1String("calibrating")) {
        statusReadout(-2.0f, texts.statusCalibrating, 14, "#d29922", QString(), texts.classGaming);
    } else if (state == QLatin1String("bypass")) {
        if (enableButton) enableButton->setChecked(false);
        statusReadout(0.0f, texts.statusSwitchedOff, 14, "#8b949e", QString(), QString());
    }

    // Marks the adopt hotkey as registered before the adopt tooltips are rebuilt.
    adoptHotkeyRegistered = true;
    refreshAdoptToolTips();
    if (r.held) adoptHeldKey = kHeldMarker;
    // The settings page pictures three kept volumes, so that its reset can ask.
    if (state == QLatin1String("page_settings")) previewHeldCount = 3;

    // Feeds the tracker a timed sequence. For example, "_adopted" gives status 0 at base, 1 at
    // +100 and 2 at +1700. "_waiting" adds status 1 at +3100 instead, and its readout is -100
    // rather than -19.2. The adopt_trigger state skips this so previewTriggerPhases starts from
    // the tracker's untouched state.
    if (!r.adoptTrigger) {
        auto step = [this](int status, std::int64_t ms) {
            applyAdoptState(adoptTracker.update(status, true, regulationEnabled, false, ms), 0.0f);
        };
        step(0, kAdoptBaseMs);
        if (r.adoptVariant >= 1) step(1, kAdoptBaseMs + 100);
        if (r.waiting) step(1, kAdoptBaseMs + 3100);
        if (r.adoptVariant == 2) step(2, kAdoptBaseMs + 1700);
        showAdoptReadout(r.waiting ? -100.0f : -19.2f);
    }

    // The window is shown before the view state is applied.
    show();

    QWidget* target = this;
    if (!r.package.isEmpty()) {
        // A package state whose widget is null leaves the whole window as the target.
        if (QWidget* widget = applyNewsPreviewState(r.package)) target = widget;
    } else {
        applyPreviewState(state, target);
    }

    reshowAdoptState();

    if (r.ringTip && adoptButton) {
        placePreviewTip(this, adoptButton->mapTo(this, adoptButton->rect().center()), adoptToolTip(), true);
    } else if (r.resetTip && adoptResetButton) {
        placePreviewTip(this, adoptResetButton->mapTo(this, adoptResetButton->rect().center()), adoptResetToolTip(),
                        true);
    }

    // The timers run in this order: 100 ms for the trigger or reset phases, 250 ms for hover or
    // press, 300 ms for the settings scroll, 350 ms for the click, then fonts 50 ms before the
    // picture.
    if (r.adoptTrigger) QTimer::singleShot(100, this, [this] { previewTriggerPhases(); });
    if (r.settingsAtEnd) {
        const bool confirm = r.settingsConfirm;
        QTimer::singleShot(300, this, [this, confirm] {
            if (auto* area = pageStack ? qobject_cast<QScrollArea*>(pageStack->currentWidget()) : nullptr)
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
            if (confirm)
                if (auto* reset = findChild<QPushButton*>(QStringLiteral("settingsHeldReset"))) reset->click();
            appendLog(QStringLiteral("UI_PREVIEW settings page at its end") +
                      (confirm ? QStringLiteral(", question asked") : QString()));
        });
    }
    if (r.settingsPrivacy) QTimer::singleShot(300, this, [this] { logPrivacyGroups(this); });
    if (r.resetTrigger) QTimer::singleShot(100, this, [this] { previewResetPhases(); });
    const QString hover = QString::fromStdString(options.hover);
    const QString down = QString::fromStdString(options.down);
    QTimer::singleShot(250, this, [this, hover, down] { previewHoverOrPress(this, hover, down); });
    // Shared by the click timer, which records the click, and the picture job, which checks it.
    auto clickHappened = std::make_shared<bool>(false);
    const QString click = QString::fromStdString(options.click);
    if (!click.isEmpty()) QTimer::singleShot(350, this, [this, click, clickHappened] { previewClick(this, click, clickHappened); });
    QTimer::singleShot(std::max(options.delayMs - 50, 0), this, [this] { logPreviewFonts(this); });

    PreviewPictureJob job;
    job.window = this;
    job.target = target;
    job.outPath = QString::fromStdString(options.outPath);
    job.reportPng = state == QLatin1String("report_png");
    // For report_xlsx the workbook path comes from the output path. "out.png" becomes "out.xlsx",
    // and any other name gets ".xlsx" appended.
    if (state == QLatin1String("report_xlsx")) {
        QString base = job.outPath;
        if (base.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) base.chop(4);
        job.workbookPath = base + QStringLiteral(".xlsx");
    }
    job.scale = options.scale;
    job.clickName = click;
    job.clickHappened = clickHappened;

    schedulePreviewLogos(this, options.scale);

    if (!options.videoDir.empty()) {
        const QString folder = QString::fromStdString(options.videoDir);
        QTimer::singleShot(400, this, [this, folder] { startTourVideo(folder); });
    } else {
        // If the target is destroyed before the timer fires, the picture falls back to the window.
        QPointer<QWidget> guardedTarget(target);
        QTimer::singleShot(options.delayMs, this, [job, guardedTarget]() mutable {
            job.target = guardedTarget ? guardedTarget.data() : job.window;
            savePreviewSheet(job);
        });
    }
}

// Chooses the branch by exact name or prefix, and the order of the branches matters. The report
// names are matched before the general "page_" prefix, "mic_hint_tour" before "mic_hint", and the
// probe states before "tour_". A state that matches nothing changes nothing, and target is changed
// only by the mini, tray and consent branches.
void UserWindow::applyPreviewState(const QString& state, QWidget*& target) {
    auto sampleAccount = [this] {
        accountEmail = kSampleEmail;
        refreshAccountHeader();
    };
    if (state == QLatin1String("graph")) {
        if (levelGraph) pushGraphSamples(levelGraph);
        if (viewStack) viewStack->setCurrentIndex(1);
    } else if (state == QLatin1String("menu")) {
        openDrawer();
    } else if (state == QLatin1String("menu_signedin")) {
        sampleAccount();
        openDrawer();
        // Puts the unread badge on the news row and the dot on the menu button.
        if (newsRow) newsRow->setBadge(true);
        if (menuButton) {
            menuButton->setProperty("unread", true);
            menuButton->update();
        }
    } else if (state == QLatin1String("report") || state == QLatin1String("page_report") ||
               state == QLatin1String("report_png") || state == QLatin1String("report_xlsx")) {
        sampleAccount();
        openDrawer();
        if (reportPage) fillReport(reportPage, state == QLatin1String("report_xlsx"));
        openMenuPage(PageReport);
    } else if (state.startsWith(QLatin1String("page_"))) {
        static const struct {
            const char* name;
            int page;
        } kPages[] = {{"page_news", PageNews},         {"page_goals", PageGoals},         {"page_rate", PageRate},
                      {"page_feedback", PageFeedback}, {"page_shortcuts", PageShortcuts}, {"page_settings", PageSettings},
                      {"page_help", PageHelp}};
        // A "page_" name not in the table opens nothing and does not sign in.
        for (const auto& p : kPages) {
            if (state != QLatin1String(p.name)) continue;
            sampleAccount();
            openMenuPage(p.page);
        }
    } else if (state == QLatin1String("signin")) {
        if (emailSuggestionModel) emailSuggestionModel->setStringList({kSampleEmail, kSecondEmail});
        openDrawer();
        showAccountPage(1);
    } else if (state == QLatin1String("mini")) {
        // Builds a new overlay kept off the screen, with restore wired to bringToFront. The
        // overlay is pictured instead of the window.
        miniOverlay.reset(new MiniOverlay());
        miniOverlay->setAttribute(Qt::WA_DontShowOnScreen);
        connect(miniOverlay.get(), &MiniOverlay::restoreRequested, this, &UserWindow::bringToFront);
        miniOverlay->setReading(-4.6f, true);
        enterMiniMode();
        target = miniOverlay.get();
    } else if (state == QLatin1String("tray")) {
        if (trayMenu) {
            trayMenu->setAttribute(Qt::WA_DontShowOnScreen);
            // The menu pops up off the screen at 0,0 and becomes the target.
            trayMenu->popup(QPoint(0, 0));
            target = trayMenu;
        }
    } else if (state == QLatin1String("mic_hint_tour")) {
        startCaptureHintPreview(QStringLiteral("mic_hint"));
        startTourPreview(QStringLiteral("tour_step_01"));
    } else if (state.startsWith(QLatin1String("mic_hint"))) {
        startCaptureHintPreview(state);
    } else if (state.startsWith(QLatin1String("compat_notice"))) {
        compatNoticeForced = true;
        compat.compatForced = true;
        // Cause 0 for "compat_notice_other_open" and 1 for every other compat_notice state.
        compat.compatForcedCause = state == QLatin1String("compat_notice_other_open") ? 0 : 1;
        refreshRegulationScope();
        if (state.endsWith(QLatin1String("_open"))) openCompatNoticeHelp();
    } else if (state == QLatin1String("tour_demo_probe")) {
        runTourDemoProof(QString::fromStdString(uiPreviewOptions().outPath), uiPreviewOptions().scale);
    } else if (state.startsWith(QLatin1String("intro_"))) {
        startIntroPreview(state);
    } else if (state == QLatin1String("tour_overlay_probe")) {
        startTourProbe();
    } else if (state.startsWith(QLatin1String("tour_"))) {
        startTourPreview(state);
    } else if (state.startsWith(QLatin1String("consent"))) {
        target = startConsentPreview(state);
    }
}

// Logs whether the reset button shows at each phase: while held, after reset hotkey 7, after the
// reset click, around a hotkey sent while switched off, and with the buttons pinned and unpinned.
void UserWindow::previewResetPhases() {
    auto button = [this] { return bit(adoptResetButton && !adoptResetButton->isHidden()); };
    auto hotkey = [this] {
        const bool handled = sendPreviewHotkey(this, 7);
        appendLog(QStringLiteral("UI_PREVIEW reset WM_HOTKEY id=%1 handled=%2").arg(7).arg(bit(handled)));
    };
    appendLog(QStringLiteral("UI_PREVIEW reset phase=held button=%1").arg(button()));
    hotkey();
    appendLog(QStringLiteral("UI_PREVIEW reset phase=after-hotkey button=%1").arg(button()));
    hotkey();
    // The held token is set again here and before the switched-off hotkey, so those steps start
    // with a held volume.
    adoptHeldKey = kHeldMarker;
    applyAdoptState(adoptTracker.update(2, true, regulationEnabled, false, kAdoptBaseMs), 0.0f);
    if (adoptResetButton) adoptResetButton->click();
    appendLog(QStringLiteral("UI_PREVIEW reset phase=after-click button=%1").arg(button()));
    adoptHeldKey = kHeldMarker;
    if (enableButton) enableButton->setChecked(false);
    hotkey();
    if (enableButton) enableButton->setChecked(true);
    // Clears the held token and moves the tracker back to status 0 before the pinning phases.
    adoptHeldKey = 0;
    applyAdoptState(adoptTracker.update(0, true, regulationEnabled, false, kAdoptBaseMs + 100), 0.0f);
    setAdoptButtonsPinned(true);
    appendLog(QStringLiteral("UI_PREVIEW reset phase=tour-on button=%1").arg(button()));
    setAdoptButtonsPinned(false);
    appendLog(QStringLiteral("UI_PREVIEW reset phase=tour-off button=%1").arg(button()));
}

// Tries the adopt hotkey and tray action three times: before adoption is available, after status 0
// makes it available (also clicking the adopt button), and while switched off. It ends by logging
// the tray action's visibility and enabled state and whether the adopt button shows.
void UserWindow::previewTriggerPhases() {
    auto trayAction = [this] {
        if (trayAdoptAction) trayAdoptAction->trigger();
    };
    appendLog(QStringLiteral("UI_PREVIEW trigger phase=before-availability"));
    triggerPreviewHotkey(this);
    trayAction();
    appendLog(QStringLiteral("UI_PREVIEW trigger phase=available"));
    applyAdoptState(adoptTracker.update(0, true, regulationEnabled, false, kAdoptBaseMs), 0.0f);
    triggerPreviewHotkey(this);
    trayAction();
    if (adoptButton) adoptButton->click();
    appendLog(QStringLiteral("UI_PREVIEW trigger phase=bypass"));
    if (enableButton) enableButton->setChecked(false);
    triggerPreviewHotkey(this);
    trayAction();
    if (enableButton) enableButton->setChecked(true);
    appendLog(QStringLiteral("UI_PREVIEW trigger done trayVisible=%1 trayEnabled=%2 buttons=%3")
                  .arg(bit(trayAdoptAction && trayAdoptAction->isVisible()), bit(trayAdoptAction && trayAdoptAction->isEnabled()),
                       bit(adoptButton && !adoptButton->isHidden())));
}
