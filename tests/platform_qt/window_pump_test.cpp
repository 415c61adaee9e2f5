/*
 * Tests that Windows messages for windows created through sv::qt's native message pump reach Qt
 * native event filters as "windows_generic_MSG" on the GUI thread. The fixture installs a Recorder
 * filter around each test, and waitForMessages pumps the Qt event loop until enough messages are
 * recorded. The tests cover a message posted by a child process that finds the window by its
 * title, the order of the host's power and session messages, and how the handle follows a widget's
 * title and lifetime.
 */
#include <QAbstractNativeEventFilter>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <unistd.h>

#include <vector>

#include "platform/qt/window_pump.h"
#include "platform/sysmsg.h"
#include "platform/wstring.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

// A filter written as for Windows: look at "windows_generic_MSG" only and read
// the message as a MSG.
class Recorder : public QAbstractNativeEventFilter {
public:
    // Copies each matching MSG and notes whether the filter ran on the application's thread.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "windows_generic_MSG") return false;
        const MSG* msg = static_cast<const MSG*>(message);
        messages.push_back(*msg);
        onGuiThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        // Returning true ends handling only for WM_USER + 1; every other message passes on.
        return msg->message == WM_USER + 1;
    }
    std::vector<MSG> messages;
    std::vector<bool> onGuiThread;
};

class NativeMessages : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
        // Installed once the Qt application exists and removed in TearDown before the base, so the
        // filter does not outlive the test.
        QCoreApplication::instance()->installNativeEventFilter(&recorder);
    }
    void TearDown() override {
        QCoreApplication::instance()->removeNativeEventFilter(&recorder);
        svtest::HostRootTest::TearDown();
    }
    bool waitForMessages(std::size_t count) {
        // Returns false if fewer than count messages arrive within waitFor's limit of 20000.
        return svtest::waitFor(
            [&] {
                QCoreApplication::processEvents();
                return recorder.messages.size() >= count;
            },
            20000);
    }
    Recorder recorder;
};

// A second start of the program: finds the first one's window by its title,
// lets it come to the front and wakes it.
SV_CHILD(wake_first_instance) {
    HWND h = nullptr;
    std::u16string title = sv::fromUtf8(args.at(0));
    // Exit code 10 means no window with the title appeared; 1 means the post failed.
    if (!svtest::waitFor([&] { return (h = FindWindowW(nullptr, title.c_str())) != nullptr; }, 20000)) return 10;
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    // Lets the first process bring its window to the front when it handles the wake.
    AllowSetForegroundWindow(pid);
    return PostMessageW(h, WM_USER + 1, 0, 0) ? 0 : 1;
}

TEST_F(NativeMessages, MessageFromAnotherProcessReachesTheFilterOnTheGuiThread) {
    QWindow window;
    window.setTitle(QStringLiteral("Sonvari First"));
    HWND h = sv::qt::nativeWindow(&window);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sv::qt::nativeWindow(&window), h);  // one handle per window

    auto child = svtest::startChild("wake_first_instance", {"Sonvari First"});
    ASSERT_TRUE(waitForMessages(1));
    EXPECT_EQ(svtest::waitChild(child), 0);
    // The message carries the handle that nativeWindow returned, with zero wParam and lParam.
    EXPECT_EQ(recorder.messages[0].hwnd, h);
    EXPECT_EQ(recorder.messages[0].message, WM_USER + 1);
    EXPECT_EQ(recorder.messages[0].wParam, 0u);
    EXPECT_EQ(recorder.messages[0].lParam, 0);
    EXPECT_TRUE(recorder.onGuiThread[0]);
}

TEST_F(NativeMessages, SystemMessagesArriveInTheOrderTheyWerePosted) {
    QWindow window;
    HWND h = sv::qt::nativeWindow(&window);
    ASSERT_NE(h, nullptr);
    sv::host::postSuspend();
    // postResume yields two power messages, so these three calls make five messages, checked in
    // the order they were posted.
    sv::host::postResume();
    sv::host::postEndSession(true);
    ASSERT_TRUE(waitForMessages(5));
    std::vector<std::pair<UINT, WPARAM>> got;
    for (const MSG& m : recorder.messages) got.emplace_back(m.message, m.wParam);
    EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_POWERBROADCAST, PBT_APMSUSPEND},
                                                         {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},
                                                         {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND},
                                                         {WM_QUERYENDSESSION, 0},
                                                         {WM_ENDSESSION, TRUE}}));
}

TEST_F(NativeMessages, WindowTitleFollowsTheWidgetAndTheHandleDiesWithIt) {
    auto* widget = new QWidget;
    widget->setWindowTitle(QStringLiteral("Sonvari"));
    auto* inner = new QWidget(widget);
    HWND h = sv::qt::nativeWindow(inner);  // the top-level window's handle
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sv::qt::nativeWindow(widget), h);
    EXPECT_EQ(FindWindowW(nullptr, u"Sonvari"), h);
    char16_t cls[64];
    ASSERT_GT(GetClassNameW(h, cls, 64), 0);
    // The handle belongs to the pump's own window class.
    EXPECT_EQ(QString::fromUtf16(cls), sv::qt::NativeMessagePump::windowClassName());

    widget->setWindowTitle(QStringLiteral("Sonvari \u2014 Strong"));
    // Renaming the widget renames the same native window instead of making a new one.
    EXPECT_EQ(FindWindowW(nullptr, u"Sonvari \u2014 Strong"), h);
    delete widget;
    // Deleting the widget also destroys its native window.
    EXPECT_FALSE(IsWindow(h));
}

}  // namespace
