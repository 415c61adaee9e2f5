// The tray icon's balloon dispatcher: a click does what the balloon shown
// last said, and nothing for a balloon without an action or whose owner is gone.
#include <QCoreApplication>
#include <memory>

#include "platform/qt/tray.h"
#include "platform/tray_record.h"
#include "qt_app.h"
#include "sv_test.h"
#include "widgets/tray_balloons.h"

namespace {

// Each test gets a fresh tray icon that is already shown. TearDown destroys the icon before
// tearing down the host root, the reverse of SetUp's order.
class TrayBalloonsTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        // The Qt application must exist before the tray icon is created.
        svtest::ensureQtApp();
        tray = std::make_unique<sv::qt::Tray>();
        tray->show();
    }
    void TearDown() override {
        tray.reset();
        svtest::HostRootTest::TearDown();
    }
    std::unique_ptr<sv::qt::Tray> tray;
};

// Two balloons are shown before the first real click. Only the update balloon, shown second, is
// acted on, because a click goes to the balloon shown last.
TEST_F(TrayBalloonsTest, AClickRunsTheActionOfTheBalloonShownLast) {
    TrayBalloons* balloons = TrayBalloons::of(tray.get());
    ASSERT_NE(balloons, nullptr);
    // of() must give back the same dispatcher on every call for one icon, and null for a null
    // icon.
    EXPECT_EQ(TrayBalloons::of(tray.get()), balloons) << "one dispatcher per icon";
    EXPECT_EQ(TrayBalloons::of(nullptr), nullptr);
    EXPECT_EQ(balloons->lastSource(), TrayBalloons::Source::None);
    // A click before any balloon has been shown must do nothing and call nothing.
    tray->simulateMessageClick();  // nothing shown yet: nothing to do

    QObject guardOwner, updateOwner;
    std::vector<std::string> clicks;
    balloons->show(TrayBalloons::Source::CaptureGuard, "Microphone", "hint", QSystemTrayIcon::Warning, 10000, &guardOwner,
                   [&] { clicks.push_back("guard"); });
    balloons->show(TrayBalloons::Source::Update, "Update", "2.7.0", QSystemTrayIcon::Information, 10000, &updateOwner,
                   [&] { clicks.push_back("update"); });
    EXPECT_EQ(balloons->lastSource(), TrayBalloons::Source::Update);
    tray->simulateMessageClick();
    EXPECT_EQ(clicks, std::vector<std::string>{"update"});

    // Each case shows one balloon and then clicks it. An empty expected string means the click
    // must record nothing.
    struct Case {
        const char* name;
        TrayBalloons::Source source;
        bool withAction;
        bool ownerGone;
        const char* expected;
    };
    const Case cases[] = {
        {"the guard's own balloon", TrayBalloons::Source::CaptureGuard, true, false, "guard"},
        {"a notice without an action", TrayBalloons::Source::Notice, false, false, ""},
        {"a balloon whose owner is gone", TrayBalloons::Source::News, true, true, ""},
    };
    for (const Case& c : cases) {
        clicks.clear();
        auto owner = std::make_unique<QObject>();
        std::function<void()> action;
        // In the owner-gone case expected is empty, so the action would push "stale". If it still
        // ran after the owner died, the click list would no longer be empty and the case fails.
        if (c.withAction) action = [&clicks, c] { clicks.push_back(*c.expected ? c.expected : "stale"); };
        balloons->show(c.source, "Sonvari", c.name, QSystemTrayIcon::Information, 2000, owner.get(), action);
        // The owner is destroyed after show() but before the click.
        if (c.ownerGone) owner.reset();
        tray->simulateMessageClick();
        EXPECT_EQ(clicks, *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{}) << c.name;
        // lastSource reports the source of the last balloon shown, even when its click did
        // nothing.
        EXPECT_EQ(balloons->lastSource(), c.source) << c.name;
    }

    // Every balloon is in the tray's record, as the icon shows it.
    int shown = 0;
    // The bool is added as 0 or 1. That gives two balloons before the table plus three from the
    // cases, so five in all.
    for (const sv::host::TrayEvent& e : sv::host::trayRecord()) shown += e.kind == "balloon";
    EXPECT_EQ(shown, 5);
}

// The first click runs the update action, which shows the "two" balloon from inside the click
// handler. The second click must then run only the notice action, so each counter ends at 1. Both
// balloons have a null owner and still run.
TEST_F(TrayBalloonsTest, AnActionMayShowTheNextBalloon) {
    TrayBalloons* balloons = TrayBalloons::of(tray.get());
    int first = 0, second = 0;
    balloons->show(TrayBalloons::Source::Update, "Update", "one", QSystemTrayIcon::Information, 10000, nullptr, [&] {
        ++first;
        balloons->show(TrayBalloons::Source::Notice, "Sonvari", "two", QSystemTrayIcon::Information, 2000, nullptr,
                       [&] { ++second; });
    });
    tray->simulateMessageClick();
    tray->simulateMessageClick();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

}  // namespace
