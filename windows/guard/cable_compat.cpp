/*
 * Decides when the cable compatibility notice is due and what it logs, sets the notice line's
 * accessibility and height, and opens its help sheet. The window keeps one CompatNoticeState,
 * feeds classifyCableModeReason each cable-mode reason and calls updateCableCompatNotice on every
 * tick. The tick outcome asks for a scope refresh, which sets the line through
 * setCableCompatNoticeText. resetCableCompatNotice restarts the 20 s wait, and
 * saveOutputRouteChoice stores the user's output in the settings and flags the engine to re-bind.
 */
#include "windows/guard/cable_compat.h"

#include <QLabel>
#include <QLayout>
#include <QSettings>
#include <QWidget>

#include "app/i18n_tables.h"
#include "engine/audio_engine.h"
#include "platform/shell.h"
#include "windows/guard/capture_hint_sheet.h"

namespace {

// Only cause 1 has its own word; 0, 2 and any other value log as "other".
QString causeWord(int cause) { return cause == 1 ? QStringLiteral("route-guard") : QStringLiteral("other"); }

}  // namespace

int classifyCableModeReason(CompatNoticeState& state, bool active, const QString& reason) {
    const QByteArray r = reason.toUtf8();
    int result = 0;
    // "route guard" is tested first, so a reason that also mentions re-binding still gives 1.
    if (r.contains("route guard"))
        result = 1;
    else if (r.startsWith("cable setup failed") || r.startsWith("VB-CABLE detected while running loopback"))
        result = 2;
    else if (r.contains("re-binding") || r.contains("switching cable mode") || r.contains("selecting a fallback"))
        result = 2;
    // Result 2 leaves compatCause as it was: a route-guard reason followed by a passing re-bind
    // keeps cause 1.
    if (active)
        state.compatCause = 0;
    else if (result == 1)
        state.compatCause = 1;
    else if (result == 0)
        state.compatCause = 0;
    return result;
}

CompatTickOutcome updateCableCompatNotice(CompatNoticeState& st, const CompatTickInputs& in) {
    CompatTickOutcome out;
    // A forced or preview notice freezes the state: nothing is updated and nothing is logged.
    if (st.compatForced || in.previewMode) return out;
    bool due = false;
    int cause = 0;
    if (in.cablePresent && in.engineExists && !in.cableActive) {
        // The wait starts on the first tick that sees the condition: with since 5000 and now
        // 25000, 20000 >= 20000 makes it due.
        if (st.compatSinceMs < 0) st.compatSinceMs = in.nowMs;
        due = in.nowMs - st.compatSinceMs >= kCompatNoticeDelayMs;
        cause = due ? st.compatCause : 0;
    } else {
        // Any tick without the condition restarts the 20 s from scratch.
        st.compatSinceMs = -1;
    }
    const bool changed = due != st.compatNoticeDue || cause != st.compatNoticeCause;
    const bool wasDue = st.compatNoticeDue;
    st.compatNoticeDue = due;
    st.compatNoticeCause = cause;
    const bool tourHold = !st.compatForced && in.tourArmedOrRunning;
    if (changed) {
        if (due && wasDue) {
            out.logLines << QStringLiteral("CABLE_COMPAT: cause now %1").arg(causeWord(cause));
        } else if (due) {
            out.logLines << QStringLiteral(
                                "CABLE_COMPAT: notice shown cause=%1 - VB-CABLE is present, but the engine has not been "
                                "in cable mode for %2 s (compatibility mode)%3")
                                .arg(causeWord(cause))
                                .arg((in.nowMs - st.compatSinceMs) / 1000)
                                .arg(tourHold ? QStringLiteral(" - held back until the tour is over") : QString());
        } else {
            // Reached only when the notice stops being due; engineExists is false when the cable
            // is present but not active.
            const QString why = in.cableActive    ? QStringLiteral("cable mode active")
                                : in.cablePresent ? QStringLiteral("engine stopped")
                                                  : QStringLiteral("cable endpoint gone");
            out.logLines << QStringLiteral("CABLE_COMPAT: notice cleared (%1)").arg(why);
            out.hideHelp = true;
        }
    }
    const bool visible = st.compatNoticeDue && !tourHold && in.routeAvailable;
    // Without a change, a refresh happens only when the line's visibility differs from what was
    // last shown, for example when the tour ends.
    if (!changed) {
        if (visible == st.compatLineShown) return out;
        if (visible) out.logLines << QStringLiteral("CABLE_COMPAT: line visible now (the tour is over)");
    }
    out.refreshScope = true;
    // Only a cleared notice hides the help sheet.
    if (out.hideHelp && st.compatHelpSheet) st.compatHelpSheet->hide();
    return out;
}

// compatCause and the shown line are left as they are; the next tick's refresh hides the line.
bool resetCableCompatNotice(CompatNoticeState& st) {
    if (st.compatForced) return false;
    const bool wasDue = st.compatNoticeDue;
    st.compatSinceMs = -1;
    st.compatNoticeDue = false;
    st.compatNoticeCause = 0;
    if (st.compatHelpSheet) st.compatHelpSheet->hide();
    return wasDue;
}

bool setCableCompatNoticeText(CompatNoticeState& st, QLabel* label, bool shown) {
    if (!label) return false;
    const bool wasShown = st.compatLineShown;
    st.compatLineShown = shown;
    int height = 0;
    if (shown) {
        const auto& t = i18n_compat::strings();
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        label->setFocusPolicy(Qt::TabFocus);
        label->setAccessibleName(t.compatNotice + QLatin1Char(' ') + t.compatWhy);
        label->setAccessibleDescription(t.compatTitle);
        // A width of 50 or less counts as not yet laid out, so 300 px is used; the layout spacing
        // is added to the height.
        height = label->heightForWidth(label->width() > 50 ? label->width() : 300);
        if (height < 1) height = label->sizeHint().height();
        if (QWidget* parent = label->parentWidget(); parent && parent->layout() && parent->layout()->spacing() > 0)
            height += parent->layout()->spacing();
    } else {
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        label->setFocusPolicy(Qt::NoFocus);
        label->setAccessibleName(QString());
        label->setAccessibleDescription(QString());
    }
    // Asks for a new window height only when the height or the shown state changed.
    if (height == st.compatLineHeight && shown == wasShown) return false;
    st.compatLineHeight = height;
    return true;
}

void openCompatNoticeHelp(QWidget* window, CompatNoticeState& st, std::function<int()> topProvider,
                          const std::function<void(const QString&)>& log) {
    if (!window) return;
    auto* capture = window->findChild<QWidget*>(QStringLiteral("captureHint"), Qt::FindDirectChildrenOnly);
    // A visible capture hint takes precedence: the help sheet stays closed.
    if (capture && !capture->isHidden()) return;
    const int cause = st.compatForced ? st.compatForcedCause : st.compatNoticeCause;
    // The sheet is made once and reused, so only the first topProvider is kept; onPrimary holds st
    // by reference, which must outlive the sheet.
    if (!st.compatHelpSheet) {
        auto* sheet = new CaptureHintSheet(window);
        sheet->setObjectName(QStringLiteral("compatHint"));
        sheet->topProvider = std::move(topProvider);
        sheet->onPrimary = [&st, log] { openWindowsSecurity(st, log); };
        QPointer<CaptureHintSheet> guarded(sheet);
        sheet->onKeep = [guarded] {
            if (guarded) guarded->hide();
        };
        st.compatHelpSheet = sheet;
    }
    const auto& t = i18n_compat::strings();
    // Only the route-guard cause offers the Windows Security button; other causes show the module
    // text with no primary action.
    st.compatHelpSheet->setContent(t.compatTitle, cause == 1 ? t.compatHelperText : t.compatModuleText,
                                   cause == 1 ? t.compatOpenSecurity : QString(), QString(), t.compatClose);
    st.compatHelpSheet->placeInParent();
    st.compatHelpSheet->show();
    st.compatHelpSheet->raise();
    if (!st.compatForced && log) log(QStringLiteral("CABLE_COMPAT: help opened cause=%1").arg(causeWord(cause)));
}

void openWindowsSecurity(CompatNoticeState& st, const std::function<void(const QString&)>& log) {
    if (log) log(QStringLiteral("CABLE_COMPAT: help - opened Windows Security"));
    if (!st.compatForced) {
        HINSTANCE r = ShellExecuteW(nullptr, u"open", u"windowsdefender://threat/", nullptr, nullptr, SW_SHOWNORMAL);
        // ShellExecuteW returns a value above 32 on success; otherwise the Settings page for
        // Windows Security is tried.
        if (reinterpret_cast<std::intptr_t>(r) <= 32)
            ShellExecuteW(nullptr, u"open", u"ms-settings:windowsdefender", nullptr, nullptr, SW_SHOWNORMAL);
    }
    if (st.compatHelpSheet) st.compatHelpSheet->hide();
}

void saveOutputRouteChoice(Sonvari::AudioEngine* engine, const QString& id, const QString& name) {
    if (engine) {
        // The engine's manual device fields change only under its device mutex.
        QMutexLocker lock(&engine->deviceMutex);
        engine->manualDeviceId = id;
        engine->manualDeviceName = name;
    }
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    // An empty id switches to automatic and drops the manual keys; lastUserDeviceId is kept.
    settings.setValue(QStringLiteral("cable/outputMode"), id.isEmpty() ? QStringLiteral("automatic") : QStringLiteral("manual"));
    if (id.isEmpty()) {
        settings.remove(QStringLiteral("cable/manualDeviceId"));
        settings.remove(QStringLiteral("cable/manualDeviceName"));
    } else {
        settings.setValue(QStringLiteral("cable/manualDeviceId"), id);
        settings.setValue(QStringLiteral("cable/manualDeviceName"), name);
        settings.setValue(QStringLiteral("cable/lastUserDeviceId"), id);
    }
    settings.sync();
    if (engine) {
        // The flags are raised only after the settings are written and synced.
        engine->outputChoiceChanged.store(true);
        engine->devicesChanged.store(true);
    }
}
