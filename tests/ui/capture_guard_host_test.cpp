// The capture guard in the window process: notifications become one debounced
// check, two agreeing passes show the hint sheet, and each of its answers does
// its part (switch, open the sound settings, leave it), also while the window
// sits in the tray, a dialog is open or the tour runs.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/i18n_tables.h"
#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/shell.h"
#include "platform/wstring.h"
#include "routing/capture_guard_state.h"
#include "sv_test.h"
#include "tests/routing/guard_endpoints.h"
#include "qt_app.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"

namespace {

using namespace Sonvari::CaptureGuard;

constexpr const char* kCableGuid = "{00000000-0000-0000-0000-0000000000c0}";
constexpr const char* kMicGuid = "{00000000-0000-0000-0000-0000000000a1}";
constexpr const char* kSpeakerGuid = "{00000000-0000-0000-0000-0000000000b1}";

// Prefixes a bare GUID with the fixed capture-endpoint part, so tests can compare directly against
// the full ids the guard stores and reads; for kCableGuid the result is that prefix followed by
// the braced GUID.
std::u16string captureId(const char* guid) { return u"{0.0.1.00000000}." + sv::fromUtf8(guid); }

using svtest::guard::endpoint;

// Adds a made-up endpoint from another process of the PC.
SV_CHILD(addEndpoint) {
    // Runs in a child process started by runChild. args.at(0) is the GUID the parent passes, and
    // the render endpoint is added from outside the test process, so the parent's watcher gets a
    // change it did not make itself.
    sv::audio::modify([&](sv::audio::DeviceState& s) {
        s.endpoints.push_back(endpoint(args.at(0).c_str(), sv::audio::Flow::Render, u"Extra", 1, u"USB"));
        return true;
    });
    // The parent asserts that each of the three children exits with 0.
    return 0;
}

// Each test starts from one speaker, one USB microphone and one virtual cable, with the cable as
// default for every capture role, so a check finds the cable and offers the microphone. The hooks
// only record what the host asks for. The flags shown, busy and tour let a test steer the window
// state the host sees.
class CaptureGuardWindow : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
        // The device layer is used from the GUI thread in a single-threaded apartment; TearDown
        // balances this with CoUninitialize once the host is gone.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        sv::audio::modify([](sv::audio::DeviceState& s) {
            // Cleared first so that endpoints added by child processes of an earlier test do not
            // carry over into this one.
            s.endpoints.clear();
            s.endpoints.push_back(endpoint(kSpeakerGuid, sv::audio::Flow::Render, u"Lautsprecher (Realtek Audio)", 1,
                                           u"HDAUDIO", u"Realtek Audio"));
            s.endpoints.push_back(
                endpoint(kMicGuid, sv::audio::Flow::Capture, u"Mikrofon (USB Audio)", 4, u"USB", u"USB Audio"));
            s.endpoints.push_back(endpoint(kCableGuid, sv::audio::Flow::Capture,
                                           u"CABLE Output (VB-Audio Virtual Cable)", 4, u"ROOT"));
            // Index 0 of defaults holds the render roles and index 1 the capture roles, as
            // defaultCapture reads them. Every capture role pointing at the cable is the finding
            // the hint is about.
            for (auto& d : s.defaults[0]) d = kSpeakerGuid;
            for (auto& d : s.defaults[1]) d = kCableGuid;
            return true;
        });
        windowPtr = std::make_unique<QWidget>();
        // With sheetTop fixed at 268, this height gives the sheet geometry checked in the first
        // test: 620 - 268 leaves 352.
        window().resize(380, 620);
        // Every hook only records into the fixture's members, so tests assert on log lines, tray
        // texts, deferred callbacks, front requests and telemetry pairs instead of on real
        // effects.
        hooks.log = [this](const QString& line) { lines.push_back(line.toStdString()); };
        hooks.windowShown = [this] { return shown; };
        hooks.windowBusy = [this] { return busy; };
        hooks.tourActive = [this] { return tour; };
        hooks.deferUntilTourEnd = [this](std::function<void()> f) { deferred.push_back(std::move(f)); };
        hooks.trayMessage = [this](const QString& title, const QString& text) {
            trayMessages.push_back((title + " / " + text).toStdString());
        };
        hooks.bringToFront = [this] { ++broughtToFront; };
        hooks.noteTelemetry = [this](unsigned mask, int action) { telemetry.emplace_back(mask, action); };
        hooks.sheetTop = [] { return 268; };
        // Short timings keep each test within a few seconds and keep their order: poll 20 ms,
        // stage-free 30, slack 50, confirm and recheck 100, debounce 150.
        timing.pollMs = 20;
        timing.debounceMs = 150;
        timing.startMs = 3600000;  // the tests ask for their checks themselves
        timing.confirmMs = 100;
        timing.recheckMs = 100;
        timing.postponeSlackMs = 50;
        timing.stageFreeMs = 30;
    }
    void TearDown() override {
        // The worker of a pass must have finished before the PC goes away.
        if (host) (void)QTest::qWaitFor([this] { return !host->busy(); }, 20000);
        // The host is deleted before the window it was built on and before COM is torn down.
        delete host;
        host = nullptr;
        windowPtr.reset();
        CoUninitialize();
        svtest::HostRootTest::TearDown();
    }
    // Notifications stay off unless asked for, so in most tests only explicit requestCheck calls
    // start passes; only the burst test turns them on.
    void makeHost(bool notifications = false) {
        host = new CaptureGuardHost(&window(), hooks, timing);
        if (notifications) host->startNotifications();
    }
    int countLines(const std::string& needle) const {
        int n = 0;
        // Each log line counts at most once, however often the needle occurs in it.
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    // qWaitFor keeps the event loop running while it polls, so the host's timers and queued
    // results are delivered during the wait.
    bool waitLine(const std::string& needle, int timeoutMs = 15000) {
        return QTest::qWaitFor([&] { return countLines(needle) > 0; }, timeoutMs);
    }
    // host->sheet() may be null before any hint, so it is checked before isHidden.
    bool sheetUp() const { return host->sheet() && !host->sheet()->isHidden(); }
    // A check that ends with the capture hint up.
    void showHint() {
        host->requestCheck(QStringLiteral("event"));
        ASSERT_TRUE(QTest::qWaitFor([this] { return sheetUp(); }, 15000));
        // The pass that showed the sheet can still be busy afterwards; this wait lets it finish,
        // so the test then acts on an idle host.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !host->busy(); }, 15000));
    }
    // Reads the current default of one capture role and returns it in the full-id form, so it
    // compares directly with captureId.
    static std::u16string defaultCapture(ERole role) {
        return captureId(sv::audio::snapshot().defaults[1][role].c_str());
    }

    std::unique_ptr<QWidget> windowPtr;
    QWidget& window() { return *windowPtr; }
    CaptureGuardHost::Hooks hooks;
    CaptureGuardHost::Timing timing;
    CaptureGuardHost* host = nullptr;
    std::vector<std::string> lines;
    std::vector<std::string> trayMessages;
    std::vector<std::function<void()>> deferred;
    std::vector<std::pair<unsigned, int>> telemetry;
    // The hooks read these on each call, so flipping them mid-test changes what the host sees from
    // then on.
    bool shown = true, busy = false, tour = false;
    int broughtToFront = 0;
};

TEST_F(CaptureGuardWindow, TwoAgreeingPassesShowTheHintAndLeaveItAcknowledges) {
    window().show();
    makeHost();
    ASSERT_NO_FATAL_FAILURE(showHint());
    const i18n_hint::Strings& t = i18n_hint::strings();
    CaptureHintSheet* sheet = host->sheet();
    EXPECT_EQ(sheet->titleLabel->text(), t.hintMicTitle);
    // The body names the cable only up to its parenthesis, "CABLE Output". The button does the
    // same with "Mikrofon (USB Audio)", giving "Mikrofon"; the full name sits in the tooltip.
    EXPECT_EQ(sheet->bodyLabel->text(), t.hintMicText.arg(QStringLiteral("CABLE Output")));
    EXPECT_EQ(sheet->primaryButton->text(), t.hintUseDevice.arg(QStringLiteral("Mikrofon")));
    EXPECT_EQ(sheet->primaryButton->toolTip(), QStringLiteral("Mikrofon (USB Audio)"));
    // Full width of the 380 px window, from the hook's 268 down to the bottom: 620 - 268 = 352.
    EXPECT_EQ(sheet->geometry(), QRect(0, 268, 380, 352));
    EXPECT_EQ(countLines("CAPTURE_GUARD hint shown kind=mic roles=cap/console,cap/multimedia,cap/comms "
                         "cable=CABLE Output (VB-Audio Virtual Cable) target=Mikrofon (USB Audio) window=shown"),
              1);
    EXPECT_EQ(countLines("action=hint"), 1) << "the first pass with findings logs nothing of its own";
    EXPECT_EQ(loadGuardState().hinted[2], captureId(kCableGuid) + u"|mic");

    // Keep acknowledges the finding: every capture role stores the cable's id as acknowledged, one
    // ack line is logged and the last telemetry pair carries kActionAck.
    QTest::mouseClick(sheet->keepButton, Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    const GuardState state = loadGuardState();
    for (int r = 0; r < 3; ++r) EXPECT_EQ(state.ack[static_cast<std::size_t>(r)], captureId(kCableGuid));
    EXPECT_EQ(countLines("action=ack target=- ctx=user why=ack/ack/ack/-"), 1);
    ASSERT_FALSE(telemetry.empty());
    EXPECT_EQ(telemetry.back(), std::make_pair(7u, kActionAck));

    // The same finding does not come back once it was answered.
    lines.clear();
    // A new pass over the same devices turns into action=none because of the stored
    // acknowledgement. Waiting for the pass line avoids a fixed sleep.
    host->requestCheck(QStringLiteral("event"));
    ASSERT_TRUE(waitLine("CAPTURE_GUARD cap["));
    EXPECT_EQ(countLines("action=none"), 1);
    EXPECT_FALSE(sheet->isVisible());
}

TEST_F(CaptureGuardWindow, UseSwitchesEveryRoleToTheOfferedMicrophone) {
    window().show();
    makeHost();
    ASSERT_NO_FATAL_FAILURE(showHint());
    // The primary button hides the sheet at once, but the switch itself finishes later, hence the
    // wait for the ctx=user line before the defaults are read.
    QTest::mouseClick(host->sheet()->primaryButton, Qt::LeftButton);
    EXPECT_FALSE(host->sheet()->isVisible());
    ASSERT_TRUE(waitLine("ctx=user"));
    // All three capture roles now point at the microphone, not only the comms role named in the
    // set line below.
    for (ERole role : {eConsole, eMultimedia, eCommunications}) EXPECT_EQ(defaultCapture(role), captureId(kMicGuid));
    EXPECT_EQ(countLines("CAPTURE_GUARD_SET role=cap/comms reason=user"), 1);
    EXPECT_EQ(countLines("action=user target=Mikrofon (USB Audio) ctx=user"), 1);
    // The cable is recorded as fixed, and the answered decision is no longer held as shown.
    EXPECT_EQ(loadGuardState().fixed[0], captureId(kCableGuid));
    EXPECT_EQ(telemetry.back().second, kActionUser);
    EXPECT_TRUE(host->shownDecisions().empty());
}

TEST_F(CaptureGuardWindow, WithNothingToSwitchToTheButtonOpensTheSoundSettings) {
    window().show();
    makeHost();
    struct Case {
        int role, kind;
        QString button;
        const char* panel;
        const char* word;
    };
    // There is one case per side. A capture role opens the recording tab of the sound control
    // panel, a render role the playback tab. Neither decision names a target, so the primary
    // button offers the panel instead of a device.
    const Case cases[] = {{capComms, 2, i18n_hint::strings().hintOpenRecording, "mmsys.cpl,,1", "recording"},
                          {renComms, 4, i18n_hint::strings().hintOpenPlayback, "mmsys.cpl,,0", "playback"}};
    for (const Case& c : cases) {
        // Built by hand and passed to present, so no pass runs and the sheet depends only on the
        // decision's fields.
        Decision d;
        d.role = static_cast<Role>(c.role);
        d.action = 2;
        d.hintKind = c.kind;
        d.currentId = captureId(kCableGuid);
        d.currentName = u"CABLE Output (VB-Audio Virtual Cable)";
        host->present({d});
        ASSERT_TRUE(sheetUp()) << c.word;
        CaptureHintSheet* sheet = host->sheet();
        EXPECT_EQ(sheet->primaryButton->text(), c.button);
        // Without a device to offer, the button carries no tooltip.
        EXPECT_TRUE(sheet->primaryButton->toolTip().isEmpty());
        // Cleared so that exactly one record, from this click, is counted.
        sv::host::clearShellRecords();
        QTest::mouseClick(sheet->primaryButton, Qt::LeftButton);
        const auto records = sv::host::shellRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].parameters, c.panel);
        // The launch goes through control.exe in the system folder, with the panel and tab as its
        // parameters.
        EXPECT_NE(records[0].file.find("System32\\control.exe"), std::string::npos) << records[0].file;
        EXPECT_EQ(countLines(std::string("CAPTURE_GUARD hint: opened the ") + c.word + " devices"), 1);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_TRUE(host->shownDecisions().empty());
    }
    EXPECT_EQ(loadGuardState().hinted[3], captureId(kCableGuid) + u"|rennone") << "the markers stay";
}

TEST_F(CaptureGuardWindow, InTheTrayTheHintIsAlsoATrayMessageThatBringsTheWindowUp) {
    // The window counts as hidden, so the hint is logged as window=hidden+tray and also sent as a
    // tray message using the tray text.
    shown = false;
    makeHost();
    ASSERT_NO_FATAL_FAILURE(showHint());
    EXPECT_EQ(countLines("window=hidden+tray"), 1);
    ASSERT_EQ(trayMessages.size(), 1u);
    EXPECT_EQ(trayMessages[0], (i18n_hint::strings().hintMicTitle + " / " +
                                i18n_hint::strings().hintTrayMic.arg(QStringLiteral("CABLE Output")))
                                   .toStdString());
    // Two clicks on the same tray message bring the window to the front only once.
    host->trayMessageClicked();
    host->trayMessageClicked();
    EXPECT_EQ(broughtToFront, 1);
}

TEST_F(CaptureGuardWindow, HintsWaitForAFreeWindowAndForTheEndOfTheTour) {
    window().show();
    makeHost();
    // While the window is busy the hint waits and says so once; a second request during the wait
    // adds no second wait line within 600 ms.
    busy = true;
    host->requestCheck(QStringLiteral("event"));
    ASSERT_TRUE(waitLine("hint waits for a free window"));
    host->requestCheck(QStringLiteral("event"));
    QTest::qWait(600);
    EXPECT_EQ(countLines("hint waits for a free window"), 1);
    EXPECT_FALSE(sheetUp());
    // Once the window is free, the stage-free poll shows the sheet, marked ctx=stage-free.
    busy = false;
    ASSERT_TRUE(QTest::qWaitFor([this] { return sheetUp(); }, 15000));
    EXPECT_EQ(countLines("ctx=stage-free"), 1);

    // The tour starts: the hint goes away, its markers are given back and a
    // check follows the tour.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !host->busy(); }, 15000));
    tour = true;
    // holdForTour hides the sheet, clears the stored marker and queues exactly one callback
    // through deferUntilTourEnd.
    host->holdForTour();
    EXPECT_FALSE(sheetUp());
    EXPECT_EQ(loadGuardState().hinted[0], u"");
    ASSERT_EQ(deferred.size(), 1u);
    const int confirmedBefore = countLines("action=hint");
    // A check during the tour still confirms its finding with a new action=hint line, but it
    // queues no second callback.
    host->requestCheck(QStringLiteral("event"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countLines("action=hint") > confirmedBefore; }, 15000));
    EXPECT_EQ(countLines("hint waits for the end of the tour"), 0) << "the tour wait is already queued";
    EXPECT_EQ(deferred.size(), 1u);
    tour = false;
    // Running the queued callback after the tour has ended brings the sheet back.
    deferred[0]();
    ASSERT_TRUE(QTest::qWaitFor([this] { return sheetUp(); }, 15000));
}

TEST_F(CaptureGuardWindow, ABurstOfNotificationsFromAnotherProcessGivesOneDebouncedCheck) {
    sv::audio::modify([](sv::audio::DeviceState& s) {
        for (auto& d : s.defaults[1]) d = kMicGuid;  // nothing to find
        return true;
    });
    makeHost(true);
    ASSERT_TRUE(host->notificationsActive());
    // The GUI thread runs no event loop until the whole burst has reached the
    // host's log, however slowly the other processes and the watcher go: only
    // the debounce may make one check of it.
    for (int i = 0; i < 3; ++i) {
        // Each child adds an endpoint with its own GUID, differing only in the last digit (0, 1,
        // 2), so the three changes are distinct.
        ASSERT_EQ(svtest::runChild("addEndpoint", {"{00000000-0000-0000-0000-00000000000" + std::to_string(i) + "}"}),
                  0);
    }
    ASSERT_TRUE(svtest::waitFor([&] { return host->eventLog()->size() >= 3; }, 30000))
        << host->eventLog()->size() << " notifications arrived";
    // Only here does the event loop run, so the debounce timer sees the whole burst at once.
    ASSERT_TRUE(waitLine("ctx=event"));
    // The extra 500 ms, more than three debounce periods, leaves room for a second check to appear
    // if one had been scheduled.
    QTest::qWait(500);
    EXPECT_EQ(countLines("CAPTURE_GUARD cap["), 1);
    EXPECT_EQ(countLines("action=none"), 1);
    ASSERT_EQ(telemetry.size(), 1u);
    // A pass that finds nothing reports mask 0 with kActionNone as its single telemetry pair.
    EXPECT_EQ(telemetry[0], std::make_pair(0u, kActionNone));
}

TEST_F(CaptureGuardWindow, PostponedRequestsCollapseIntoOne) {
    // When the first pass's line arrived: never before the pass began, so the
    // pass cannot have begun later than this on any schedule. Shared, as the
    // host and its hooks outlive the test body.
    auto firstPassLineMs = std::make_shared<std::int64_t>(-1);
    hooks.log = [this, firstPassLineMs](const QString& line) {
        if (*firstPassLineMs < 0 && line.contains(QStringLiteral("CAPTURE_GUARD cap[")))
            *firstPassLineMs = captureGuardSteadyMs();
        lines.push_back(line.toStdString());
    };
    makeHost();
    const std::int64_t allowedMs = captureGuardSteadyMs() + 300;
    // Puts the earliest allowed start 300 ms ahead, so both requests below are postponed rather
    // than run.
    host->nextAllowedMs = allowedMs;
    host->requestCheck(QStringLiteral("resume"));
    // The two postponed requests merge: the pass that eventually runs keeps the first context,
    // resume, and no event pass follows it.
    host->requestCheck(QStringLiteral("event"));
    EXPECT_FALSE(host->busy()) << "a postponed request starts no pass";
    ASSERT_TRUE(QTest::qWaitFor([this] { return sheetUp(); }, 15000));
    EXPECT_GE(*firstPassLineMs, allowedMs) << "the pass ran before the postponement ended";
    EXPECT_EQ(countLines("ctx=resume"), 1);
    EXPECT_EQ(countLines("ctx=event"), 0);
}

TEST(CaptureEventLog, KeepsAMinuteAndAtMost256Events) {
    CaptureEventLog log;
    // The fourth field of DeviceEvent is the time that takeRecent compares; here it is i, so the
    // events are in time order.
    for (int i = 0; i < 300; ++i) {
        (void)log.push(DeviceEvent{1, capConsole, u"x", i});
        ASSERT_LE(log.size(), 256u);
        // At i == 256 the log already holds 256 entries. The push drops the 64 oldest and then
        // adds one: 256 - 64 + 1 = 193.
        if (i == 256) {
            EXPECT_EQ(log.size(), 193u) << "the push that finds 256 drops the 64 oldest first";
        }
    }
    // takePending reports the earlier pushes once and is then reset until the next push.
    EXPECT_TRUE(log.takePending());
    EXPECT_FALSE(log.takePending());
    CaptureEventLog aged;
    (void)aged.push(DeviceEvent{0, capComms, u"old", 1000});
    (void)aged.push(DeviceEvent{0, capComms, u"edge", 2000});
    // With now at 62000 and a one-minute window, the cut lies at 2000: the event at exactly 2000
    // stays and the one at 1000 is dropped.
    const auto kept = aged.takeRecent(62000);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, u"edge");
    EXPECT_EQ(aged.takeRecent(62000).size(), 1u) << "a pass does not use events up";
}

TEST(CaptureEventLog, TelemetryPriorityLetsFailuresWin) {
    // The ordering checked: failures above silent installs above silent automatic switches, user
    // switches equal to silent automatic ones, and hints above acks.
    EXPECT_GT(captureGuardActionPriority(kActionFail), captureGuardActionPriority(kActionSilentInstall));
    EXPECT_GT(captureGuardActionPriority(kActionSilentInstall), captureGuardActionPriority(kActionSilentAuto));
    EXPECT_EQ(captureGuardActionPriority(kActionUser), captureGuardActionPriority(kActionSilentAuto));
    EXPECT_GT(captureGuardActionPriority(kActionHint), captureGuardActionPriority(kActionAck));
    EXPECT_LT(captureGuardActionPriority(7), 0);
}

TEST(CaptureHintSheetPlacement, StaysBetweenSixtyFromTheTopAndTwoHundredFromTheBottom) {
    svtest::ensureQtApp();
    QWidget parent;
    parent.resize(380, 620);
    CaptureHintSheet sheet(&parent);
    // The sheet's top follows the provider, bounded to at least 60 and at most 620 - 200 = 420. So
    // 400 stays, 500 becomes 420 and 20 becomes 60, and in each case the height is the rest of the
    // parent.
    for (auto [card, top] : {std::pair{400, 400}, {500, 420}, {20, 60}}) {
        sheet.topProvider = [card = card] { return card; };
        sheet.placeInParent();
        EXPECT_EQ(sheet.geometry(), QRect(0, top, 380, 620 - top)) << card;
    }
    sheet.topProvider = nullptr;
    sheet.placeInParent();
    // Without a provider the sheet falls back to a top of 320.
    EXPECT_EQ(sheet.y(), 320);
    const QString longName(60, QLatin1Char('W'));
    sheet.setContent(QStringLiteral("t"), QStringLiteral("b"), longName, {}, QStringLiteral("k"));
    // A 60-character name is shortened with an ellipsis (U+2026) in the middle.
    EXPECT_TRUE(sheet.primaryButton->text().contains(QChar(0x2026))) << "elided in the middle";
    sheet.setContent(QStringLiteral("t"), QStringLiteral("b"), {}, {}, QStringLiteral("k"));
    // An empty device name hides the primary button.
    EXPECT_TRUE(sheet.primaryButton->isHidden());
}

}  // namespace
