#pragma once
// The desktop program's main window: the owner of everything that lives for
// the whole run (the fallback engine, the link with the audio processing
// object, the 100 ms tick, the tray and the mini pill). The core members come
// first; the main view, mode card, tray and window modes have their own
// section below.
#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/adopt_tracker.h"
#include "app/program_log.h"
#include "engine/shared_memory_link.h"
#include "news/message_center.h"
#include "platform/time.h"
#include "windows/guard/cable_compat.h"
#include "windows/tour/tour_steps.h"
#include "windows/window/user_window_core.h"

class HotkeyFilter;
class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTimer;
class SharedMemory;
class LufsRing;
class LevelGraph;
class MiniOverlay;
class OutputDeviceComboBox;
class AdoptButton;
class AdoptResetButton;
class ViewToggleButton;
class CaptureGuardHost;
class CableInstaller;
class HearingReportPage;
class UpdateChecker;
namespace sv::qt {
class Tray;
}
namespace Sonvari {
class AudioEngine;
class TelemetryManager;
class RatingCard;
class RatePageView;
class RatingClient;
class RatingSchedule;
class ScheduleClock;
class ScheduleTimer;
class WebReply;
enum class RatingStatus;
}  // namespace Sonvari
namespace Sonvari::Diagnostics {
class HeartbeatMonitor;
}

// Tests reach the window's state through this friend (defined in the tests).
struct UserWindowProbe;

class UserWindow : public QWidget {
    Q_OBJECT
    friend struct UserWindowProbe;

public:
    explicit UserWindow(QWidget* parent = nullptr);
    ~UserWindow() override;

    // ---- the window core: engine, link, tick, settings ----
    // The tick's body; the 100 ms timer calls it, tests call it directly.
    void runTick();
    bool cableRouteAvailable() const;
    void connectSharedMemory();
    void sendSettings();
    void startAudioEngine();
    // Bounded stop; an engine whose thread still runs is let go, never deleted.
    void stopAudioEngine();

    // Mode index 0 Light, 1 Normal, 2 Strong (any other value counts as Normal).
    void setNormMode(int mode);
    // "window", "mini" or "tray".
    void persistUiMode(const char* mode);

    // Switch, scope and output route handlers.
    void onEnableToggled(bool checked);
    // `logTag` names where the change came from in the log line.
    void setRegulationScope(bool full, const char* logTag = "REG_SCOPE");
    void requestOutputRoute(int index);

    // Adopt requests: source 1 hotkey, 2 tray, anything else a button.
    void requestAdopt(int source);
    void requestAdoptReset(int source);
    void setAdoptButtonsPinned(bool pinned);
    void applyAdoptState(const Sonvari::AdoptState& state, float deltaDb);
    bool showAdoptReadout(float lufs);
    void refreshAdoptToolTips();
    bool adoptAvailable() const { return adoptTracker.enabled && adoptTracker.armed; }
    static QString engineStatusLine(Sonvari::AudioEngine& engine);

    // Engine signal handlers.
    void logEngineError(const QString& text);
    void onEndpointBound(const QString& info);
    void onLoopbackModeChanged(bool postMaster, const QString& reason);
    void onCableModeChanged(bool active, const QString& reason);

    // Reached by the view: the menu button opens and closes the drawer and
    // its pages; the cable's offer, its endpoint state (the install row) and
    // the compatibility notice with its help; the tray's news badge; and the
    // window's height, which follows the install row and the notice line.
    void onMenuButton();
    void showCableOffer();
    void openCompatNoticeHelp();
    QString newsBadgeText() const;
    void refreshCableEndpointState();
    void updateCableCompatNotice();
    void updateWindowHeight();
    // The virtual cable: the once-only offer, the install, the notice's line.
    void maybeShowCableOffer();
    void installCableModule();
    void setCableCompatNoticeText(bool shown);

public slots:
    void onUpdate();

protected:
    void paintEvent(QPaintEvent* event) override;

    // ---- main view, mode card, tray, window modes and mini pill ----
    // (the view's members, kept apart from the core's state at the end)
public:
    // The controls of the main view. Built once by setupUi, owned by their Qt
    // parents; the tick, the refreshes and the pages change their texts,
    // styles and visibility.
    LufsRing* ring = nullptr;
    QStackedWidget* viewStack = nullptr;
    LevelGraph* levelGraph = nullptr;
    QLabel* ringValueLabel = nullptr;
    QLabel* ringLufsLabel = nullptr;
    QLabel* engineStatusLabel = nullptr;
    QLabel* ringCaptionLabel = nullptr;
    AdoptButton* adoptButton = nullptr;
    AdoptButton* adoptGraphButton = nullptr;
    AdoptResetButton* adoptResetButton = nullptr;
    AdoptResetButton* adoptResetGraphButton = nullptr;
    QPushButton* modeLightButton = nullptr;
    QPushButton* modeNormalButton = nullptr;
    QPushButton* modeStrongButton = nullptr;
    QPushButton* enableButton = nullptr;
    QPushButton* regAutoButton = nullptr;
    QPushButton* regLimitButton = nullptr;
    QLabel* regHintLabel = nullptr;
    OutputDeviceComboBox* outputCombo = nullptr;
    QPushButton* installCableButton = nullptr;
    bool regulationFull = false;  // boost and cut; false = cut only
    // The compatibility notice under the scope buttons: due when the cable is
    // there but the engine stays out of cable mode; forced by the preview.
    bool compatNoticeDue = false;
    bool compatNoticeForced = false;
    ViewToggleButton* menuButton = nullptr;

    // The tray icon is the host's tray type, so that every tool tip, menu
    // change and balloon is in the host's tray record.
    sv::qt::Tray* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    QAction* trayToggleAction = nullptr;
    QAction* trayAdoptAction = nullptr;

    struct MiniOverlayDeleter {
        void operator()(MiniOverlay* overlay) const;
    };
    // The mini pill: a top-level window of its own, made on first use.
    std::unique_ptr<MiniOverlay, MiniOverlayDeleter> miniOverlay;

    void setupUi();
    void setupTray();
    void updateTrayIcon();
    void updateTrayToolTip();
    void refreshModeButtons();
    void refreshRegulationScope();
    void onOutputDevicesChanged(const QStringList& deviceIds, const QStringList& deviceNames, const QString& activeId,
                                const QString& activeName, bool automatic);
    void enterMiniMode();

    // The tray tooltip: "Sonvari — <mode>" or "Sonvari — Bypass", then the news badge.
    static QString trayToolTipText(bool enabled, int mode, const QString& badge);
    // The tray picture: the program icon, faded to 40 % while bypassed; a
    // transparent 48 x 48 picture when the icon file is missing.
    static QPixmap trayIconPicture(const QPixmap& programIcon, bool enabled);

public slots:
    void bringToFront();
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void buildMainView(class QVBoxLayout* root);
    void buildModeCard(QVBoxLayout* root);
    void buildInstallRow(QVBoxLayout* root);
    // The side drawer (account header and menu rows) and the page host that
    // slides in from the right with one page per MenuPage kind; both are
    // children of the window laid over the main view, hidden until opened.
    void buildDrawer();
    void buildMenuPageHost();

    bool dragging = false;  // the frameless window follows the mouse
    QPoint dragOffset;

    // ---- end of the view's members ----

    // ---- drawer and menu pages ----
public:
    // Menu page kinds; the value is also the page's index in the page stack.
    // Slot 6 names no page and holds the placeholder page.
    enum MenuPage {
        PageReport = 0,
        PageNews = 1,
        PageGoals = 2,
        PageRate = 3,
        PageFeedback = 4,
        PageShortcuts = 5,
        PageSettings = 7,
        PageHelp = 8,
        kMenuPageSlots = 9
    };

    void openDrawer();
    void closeDrawer();
    void openMenuPage(int page);
    void closeMenuPage(bool reopenDrawer);
    // The page's own refresh each time it opens.
    void refreshMenuPage(int page);
    // The widget of a page kind (a child of `parent`), or null for a kind
    // without one.
    QWidget* buildMenuPage(int kind, QWidget* parent);
    QWidget* buildPlaceholderPage(QWidget* parent);

    // The account header and the sign-in form follow the account state.
    void refreshAccountHeader();
    // 0 the menu, 1 the sign-in form (filled with the newest remembered
    // e-mail and its password when the e-mail field is empty).
    void showAccountPage(int page);
    void onShowSignInForm();
    void onAccountFormBack();
    void onCreateAccount();
    void signIn();
    void signOut();
    void onForgotPassword();
    void onAccountEmailPicked(const QString& email);
    void onAccountEmailChanged(const QString& text);
    // The 200 ms step of an open news or goals page's view time.
    void onNewsPageViewTimer();

    class DrawerScrim* drawerScrim = nullptr;
    class DrawerSurface* drawerSurface = nullptr;
    class QPropertyAnimation* drawerAnimation = nullptr;
    QStackedWidget* accountStack = nullptr;
    class AccountAvatar* accountAvatar = nullptr;
    QLabel* accountEmailLabel = nullptr;
    QWidget* signedInRows = nullptr;
    class DrawerRow* signOutRow = nullptr;
    QPushButton* createAccountButton = nullptr;
    QLabel* signInStatusLabel = nullptr;
    class AccountEmailEdit* emailEdit = nullptr;
    class QLineEdit* passwordEdit = nullptr;
    class DrawerSwitch* rememberSwitch = nullptr;
    class QStringListModel* emailSuggestionModel = nullptr;
    bool passwordAutoFilled = false;
    QPushButton* drawerSignInButton = nullptr;
    DrawerRow* reportRow = nullptr;
    QWidget* signedOutActions = nullptr;
    QWidget* menuRows = nullptr;
    DrawerRow* newsRow = nullptr;
    QString accountEmail;  // the signed-in account's e-mail; empty when signed out

    class PageSurface* pageHost = nullptr;
    QStackedWidget* pageStack = nullptr;
    QLabel* pageTitleLabel = nullptr;
    QPropertyAnimation* pageAnimation = nullptr;
    // The news and goals pages count as viewed after a second on screen; the
    // timer is made on first use, the time is -1 while the page is not seen.
    QTimer* newsViewTimer = nullptr;
    qint64 newsVisibleSinceMs = -1;
    bool newsPageViewedDone = false;
    // The hearing report page (page 0), kept for its refresh on every opening.
    HearingReportPage* reportPage = nullptr;
    // ---- end of drawer and menu pages ----

    // ---- power, session end, hotkeys and adopt controls ----
public:
    // Called by the native event filter on the GUI thread.
    void onSystemSuspend();
    void onSystemResume();
    // WM_ENDSESSION with a true wParam: the session really ends.
    void onSessionEnd();
    // The delayed resume step and its watchdog, each for the generation they
    // were scheduled for.
    void resumeAfterSleep(std::uint32_t gen);
    void resumeWatchdog(std::uint32_t gen);
    // Lets a hung engine thread end with the process; nothing without an engine.
    void orphanEngine(const QString& reason);

    // Shows the last adopt state again without its event, so that a state
    // change made by the window (a reset, a pin, the settings page's reset of
    // all held volumes) is not logged a second time.
    void reshowAdoptState();
    QString adoptToolTip() const;
    QString adoptResetToolTip() const;

    // Raised on every suspend; a resume step of an older generation is stale.
    std::atomic<std::uint32_t> generation{0};
    // RegisterHotKey's outcome per id (index = id 1..7; [0] unused).
    bool hotkeyRegistered[8] = {};
    // The resume's delayed steps (2 s, 16 s, 30 s) are scheduled through this
    // seam; empty means QTimer::singleShot with the context object.
    std::function<void(int ms, QObject* context, std::function<void()> step)> scheduleStep;

private:
    void runLater(int ms, QObject* context, std::function<void()> step);
    // ---- end of power, session end, hotkeys and adopt controls ----

    // ---- account and feedback ----
public:
    // Sign-in: the reply handler gets the e-mail and password of its request.
    void onSignInReply(Sonvari::WebReply* reply, const QString& email, const QString& password);
    // The status label in the error colour with the text.
    void showAccountError(const QString& text);
    void prefillStoredPassword(const QString& email);
    void rememberAccountEmail(const QString& email);
    void openAccountWebPage(const QString& path);
    // The feedback page (page 4) and its sending.
    class FeedbackPanel* buildFeedbackPage(QWidget* parent);
    void refreshFeedbackPage();
    void sendFeedback();
    // Waits up to `ms` for the feedback packing thread; false when it still
    // runs (it is then left to end with the process).

    bool signInBusy = false;
    class FeedbackPanel* feedbackPanel = nullptr;
    // From the start of packing until the reply is handled.
    bool feedbackSending = false;
    // Stars the next report carries (0 none); the rating card sets it.
    int feedbackRating = 0;
    // The packing thread while it runs.
    // ---- end of account and feedback ----

    // ---- settings, shortcuts and help pages ----
public:
    // The page builders that put the pages into the page host; each keeps its page.
    class SettingsPageWidget* buildSettingsPage(QWidget* parent);
    class HelpPage* buildHelpPage(QWidget* parent);
    // The pages' refreshes when they open.
    void refreshSettingsPage();
    void openShortcutsPage();
    void resetHelpPage();
    // How many applications have a volume kept by "Keep this volume" (a reset
    // already on its way to the engine is not counted), and the reset of all.
    int heldAppCount() const;
    void resetAllHeldVolumes();
    // The settings page's telemetry tiers: the changed one with its new value,
    // the other two as the telemetry manager holds them.
    void setTelemetryTier(int tier, bool on);
    // The feedback page's kind; the help page's problem-report link sets it.
    void setFeedbackKind(int kind);

    class SettingsPageWidget* settingsPage = nullptr;
    class ShortcutsPageWidget* shortcutsPage = nullptr;
    class HelpPage* helpPage = nullptr;
    // The kept-volume count of the UI preview, which has no engine.
    int previewHeldCount = 0;
    // ---- end of settings, shortcuts and help pages ----

private:
    // Start-up steps of the constructor: the tour's target names and its
    // start decision, the update schedule and the cable offer (both wait for
    // the end of a first-start tour), the global hotkeys and the autostart
    // entry; then the tick's two branches (fallback engine, audio object)
    // and its ring lines.
    void nameTourTargets();
    void decideTourStart();
    void deferUpdateCheckSlot();
    void deferCableOfferSlot();
    void setupHotkeys();
    void configureAutostartAsync();
    void tickEngineBranch();
    void tickObjectBranch();
    void ringLine(QLabel* label, const QString& text, const char* style, const QString& color);
    CableInstaller& ensureCableInstaller();

public:
    // The capture guard's host with its ten hooks into the window; once.
    void setupCaptureGuard();
    // Start-up items that would cover the window (the cable offer, the update
    // schedule, news notices, capture hints) wait here while a first-start
    // tour is due or runs; an empty item is dropped.
    void deferUntilTourEnd(std::function<void()> item);
    // The telemetry consent question is due after a first-start tour: the
    // manager exists and its dialog was never shown.
    bool consentQuestionDue() const;

    // ---- telemetry, consent and onboarding ----
    // Creates the telemetry manager, loads the consent, counts the launch,
    // starts the report schedule or schedules the consent question, and
    // starts the one-minute run-time count. Once, in the constructor.
    void setupTelemetry();
    // The consent question, modal, when it is due; the answer (no to all when
    // it is closed) goes to the manager, whose schedule then starts.
    void runConsentDialog();
    // The onboarding pages that are due, modal.
    void showOnboarding();
    QTimer* runtimeMinutesTimer = nullptr;  // 60 s, repeating
    bool consentDialogOpen = false;
    // A consent question that came while the onboarding was open waits for
    // its end: two modal dialogs would cover each other.
    bool onboardingOpen = false;
    bool consentAfterOnboarding = false;
    // ---- end of telemetry, consent and onboarding ----

    // ---- guided tour, intro splash and tour demo ----
    // A tour is due, armed for the first show, or running: start-up items
    // that would cover the window wait.
    bool tourActive() const;
    // The voices can play: no virtual-cable route is expected, or the
    // fallback engine carries audio through it (always in the UI preview).
    bool tourRouteReady() const;
    // Starts a tour unless one runs (the first start, the help page, the UI preview).
    void startTour(bool withIntro);
    class TourRun* tourEnsureRun();
    void runTourStep(int index);
    // The run's 33 ms step; also called when the steps are to begin and after
    // a move of the virtual clock.
    void tourTick();
    void tourNextStep();
    // 0 finished, 1 skipped, 2 window hidden, 4 stopped by the UI preview.
    void endTour(int reason);
    // Switches the run to a virtual clock at this time (recorded frames, tests).
    void setTourClock(double seconds);
    // The consent question and the items that waited, after a first-start tour.
    void runDeferredStartupItems();
    // A tour has ended in this process.
    bool tourHasEnded() const;
    // The synthetic readings that keep the window alive during the tour.
    class TourDemoState* tourDemoState();
    void setTourDemo(bool on);
    void setTourDemoClock(double seconds);
    void applyTourDemo(double seconds);
    // The intro splash before the first step; the continuation runs when it
    // ends, not when it is cancelled.
    void runIntroSplash(std::function<void()> continuation);
    void cancelIntroSplash();
    // >= 0 pins the splash to that time; < 0 returns it to the real clock.
    void setIntroClock(double seconds);

    class TourRun* tourRun = nullptr;
    class TourOverlay* tourOverlay = nullptr;
    class TourDemoState* tourDemo = nullptr;
    class IntroSplash* introSplash = nullptr;
    std::function<void()> introContinuation;
    double introClock = -1.0;
    bool introSkipped = false;
    bool introSoundPlayed = false;

private:
    void finishTourStartDecision();
    void onTourFirstShow();
    void tourBeginSteps();
    void tourShowBubble();
    TourStepView tourViewFor(const char* targets, int circle) const;
    void tourFillView(TourStepView& view) const;
    int introStartSound(qint64 startMs);
    void introFinished(class IntroSplash* splash);

public:
    // ---- end of the guided tour ----

    // ---- rating: the rate page, the rating card and their flows ----
public:
    // The rate page (menu page 3); building it also starts the rating's
    // minute counter and its start-up schedule (not in the UI preview).
    QWidget* buildRatePage(QWidget* parent);
    void refreshRatePage();
    void rebuildRatePageView();
    void startRatingSchedule();
    void pinRatingCard(Sonvari::ScheduleTimer* timer, bool freshEpisode, const QString& appVersion);
    // "Later" and "Don't ask again" on the card.
    void answerRatingPrompt(Sonvari::RatingStatus status, const char* word);
    void wireRatingCard(Sonvari::RatingCard* card);
    void removeRatingCard();
    void rateAndOpenStore(int stars);
    void submitRatingComment(const QString& comment);
    void deleteRating();
    void flushPendingRating();
    // "Rate on Microsoft Store" on the card or the page.
    void retryStoreReview();

    Sonvari::RatingCard* ratingCard = nullptr;
    QWidget* ratePageContainer = nullptr;
    Sonvari::RatePageView* ratePageView = nullptr;
    Sonvari::ScheduleTimer* ratingMinuteTimer = nullptr;
    Sonvari::RatingSchedule* ratingSchedule = nullptr;
    Sonvari::RatingClient* ratingClient = nullptr;
    // The message centre; made with the news page (null until then).
    MessageCenter* messageCenter = nullptr;

private:
    void ensureRatingFlows();
    // ---- end of rating ----

    // ---- news and messages ----
public:
    // Creates and starts the message centre once (the UI preview loads its
    // built-in feed instead) and hands it the window's callbacks.
    void newsEnsureCenter();
    MessageCenter::RequestContext newsRequestContext() const;
    // A news or goals page: the card stack's placeholder and the refresh
    // button named `actionName` under it.
    QWidget* buildNewsPage(QWidget* parent, const QString& actionName);
    void newsOpenPage();
    void newsOpenGoals();
    void onNewsRefreshClicked();
    void onGoalsRefreshClicked();
    // The unread dots of the menu button and the drawer rows, the news line
    // and the tray's badge.
    void newsRefreshDots();
    void newsRefreshIfStale();
    // The open news or goals page was on screen for a second.
    void newsMarkPageViewed();
    void newsRestartViewTimer();
    // The tray balloon for an important new card while the window is hidden.
    void newsShowBalloon();
    void onNewsBalloonClicked();
    // The clock of the news timings (tests hand in a manual one).
    Sonvari::ScheduleClock* newsClock() const;
    void newsSay(const QString& line) const;

    QWidget* newsPage = nullptr;
    QWidget* goalsPage = nullptr;
    // "key@revision" of the cards marked viewed during this page visit: they
    // keep their dot until the page is opened again.
    QSet<QString> newsViewedThisVisit;
    qint64 newsCenterCreatedMs = 0;
    QString newsBadge;
    qint64 lastBalloonMs = 0;
    Sonvari::ScheduleTimer* balloonRetryTimer = nullptr;
    class NewsLine* newsLine = nullptr;
    QObject* newsWatcher = nullptr;
    QList<QPointer<QObject>> newsWatched;
    bool newsLineTourDeferred = false;
    bool newsLineTourRetry = false;
    bool previewShowsNewsLine = false;
    // What the centre is made with; tests set them and make the centre again.
    MessageCenterSeams newsSeams;
    // Where the centre's and the news lines go (the program log).
    LogCallback newsLog = programLogCallback();

private:
    void showNewsBalloonMessage(const QString& title, const QString& text);
    // ---- end of news and messages ----

public:
    // ---- the core's state (read by the view, the pages and the tests) ----
    std::unique_ptr<SharedMemory> sharedMemory;
    Sonvari::ApoWatch apoWatch;  // last update counter, ticks without change, object seen
    Sonvari::AudioEngine* engine = nullptr;
    QList<Sonvari::AudioEngine*> orphanedEngines;
    Sonvari::TelemetryManager* telemetry = nullptr;
    CaptureGuardHost* captureGuard = nullptr;
    CableInstaller* cableInstaller = nullptr;  // made on first use, a child of the window
    CompatNoticeState compat;
    QTimer* tickTimer = nullptr;
    QByteArray lastPersistedUiMode;
    bool startedHidden = false;
    int tickCount = 0;
    bool cablePresent = false;
    bool installerHandoff = false;
    qint64 graceUntilMs = 0;
    bool routeAvailable = false;  // the tick's cached cableRouteAvailable()
    bool regulationEnabled = true;
    int normMode = 1;
    float targetLufs = -23.0f;
    qint64 switchOnTimeMs = 0;
    std::int64_t startSteadyMs = 0;  // origin of the adopt tracker's clock
    Sonvari::AdoptTracker adoptTracker;
    Sonvari::AdoptState lastAdoptState;
    std::uint64_t adoptHeldKey = 0;
    bool adoptButtonsPinned = false;
    bool outputListRefilling = false;
    bool quitRequested = false;
    bool suspended = false;
    bool sessionEnding = false;
    bool adoptHotkeyRegistered = false;
    bool adoptResetHotkeyRegistered = false;
    bool tourDemoOn = false;
    bool tourArmed = false;
    bool deferredItemRunning = false;
    bool drawerOpen = false;
    bool pageOpen = false;
    int currentPage = 0;
    // The monotonic clock of the tick's throttles and the switch-on time;
    // the host's clock, which tests drive.
    const sv::Clock* clock = &sv::platformClock();

    // ---- update checker, balloons and quitting ----
public:
    // Creates the update checker once (not in the UI preview).
    void setupUpdateChecker();
    // The deferral for start-up items that may show the window: the item
    // waits for the end of a first-start tour and runs with
    // `deferredItemRunning` set, so that its showing the window does not
    // start the first-show tour.
    std::function<void(std::function<void()>)> deferredItemHook();
    // The tray's Quit: the window closes for good and the program ends.
    void requestQuit();

    UpdateChecker* updateChecker = nullptr;
    // ---- end of update checker, balloons and quitting ----

    // ---- UI preview: named states, simulated input, pictures, tour video ----
public:
    // A step of a preview run failed: the picture is still saved, and the
    // process then ends with 6 instead of 0.
    bool previewFailed = false;
    // Logs the failure line and sets previewFailed.
    void flagPreviewFailure(const QString& line);
    // The conductor of a preview run; once, from the constructor.
    void startUiPreview();
    // The state's own set-up; `target` becomes the widget to picture when
    // the state opens one of its own.
    void applyPreviewState(const QString& state, QWidget*& target);
    QWidget* applyNewsPreviewState(const QString& state);
    void startCaptureHintPreview(const QString& state);
    QWidget* startConsentPreview(const QString& state);
    void startIntroPreview(const QString& state);
    void startTourPreview(const QString& state);
    void runTourDemoProof(const QString& outPath, int scale);
    void startTourProbe();
    TourStepView resolveTourProbeTarget(const QString& name, bool withNext);
    void startTourVideo(const QString& folder);

private:
    void previewResetPhases();
    void previewTriggerPhases();
    void tourVideoWriteFrame(struct TourVideoRecording& recording);
    void finishTourVideo(TourVideoRecording& recording, bool normal);
    // ---- end of the UI preview ----

private:
    windowcore::EngineLogThrottle engineLogThrottle;
    windowcore::RepeatThrottle layoutNullLog{10000};
    int sharedMemCopyCount = 0;
    std::unique_ptr<HotkeyFilter> hotkeyFilter;
    Sonvari::Diagnostics::HeartbeatMonitor* heartbeat = nullptr;
};
