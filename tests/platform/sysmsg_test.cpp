/*
 * Checks that the host delivers power and session messages to top-level windows, and that the
 * sonvari-host tool posts messages to a running program. One test has a child process whose window
 * must receive an exact sequence. Another counts which of this process's windows are reached. The
 * last drives the tool and reads what it posted from this test's queue. Post helpers return how
 * many windows they reached; the tool exits 0 on delivery, 1 when nothing matched and 2 on a usage
 * error.
 */
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/hostroot.h"
#include "platform/hotkey.h"
#include "platform/sysmsg.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

class SystemMessages : public svtest::HostRootTest {};

// A program whose window takes every system message until WM_ENDSESSION and
// exits 0 when they came as "message:wParam" words say, in that order.
SV_CHILD(system_message_receiver) {
    HWND self = sv::host::registerWindow(u"SonvariTestClass", u"Sonvari");
    // Each failure has its own exit code: 10 means no window, 20 that a 20 s wait ran out, 21 a
    // message for another window, and 30 plus i that word i did not match.
    if (!self) return 10;
    for (std::size_t i = 0; i < args.size(); ++i) {
        MSG m;
        if (!sv::host::waitForPostedMessage(&m, 20000)) return 20;
        if (m.hwnd != self) return 21;
        if (std::to_string(m.message) + ":" + std::to_string(m.wParam) != args[i]) return 30 + static_cast<int>(i);
    }
    return 0;
}

std::string word(UINT msg, WPARAM w) { return std::to_string(msg) + ":" + std::to_string(w); }

TEST_F(SystemMessages, SuspendResumeAndSessionEndArriveInOrder) {
    auto child = svtest::startChild(
        "system_message_receiver",
        {word(WM_POWERBROADCAST, PBT_APMSUSPEND), word(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC),
         word(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND), word(WM_POWERBROADCAST, PBT_APMSUSPEND),
         word(WM_QUERYENDSESSION, 0), word(WM_ENDSESSION, FALSE), word(WM_QUERYENDSESSION, 0),
         word(WM_ENDSESSION, TRUE)});
    // Posting before the child's window exists would reach no window and return 0, so the test
    // first waits until the title can be found.
    ASSERT_TRUE(svtest::waitFor([] { return FindWindowW(nullptr, u"Sonvari") != nullptr; }, 20000));
    EXPECT_EQ(sv::host::postSuspend(), 1);
    // One resume call yields PBT_APMRESUMEAUTOMATIC then PBT_APMRESUMESUSPEND. Each end-session
    // call yields WM_QUERYENDSESSION then WM_ENDSESSION with the flag, giving the eight words the
    // child expects.
    EXPECT_EQ(sv::host::postResume(), 1);
    EXPECT_EQ(sv::host::postPowerBroadcast(PBT_APMSUSPEND), 1);
    EXPECT_EQ(sv::host::postEndSession(false), 1);
    EXPECT_EQ(sv::host::postEndSession(true, ENDSESSION_LOGOFF), 1);
    EXPECT_EQ(svtest::waitChild(child), 0);
}

TEST_F(SystemMessages, EveryTopLevelWindowOrOneProcessIsReached) {
    HWND a = sv::host::registerWindow(u"C", u"A");
    HWND b = sv::host::registerWindow(u"C", u"B");
    // Both windows belong to this process, so the broadcast reaches 2. Limiting it to a process id
    // that owns no window reaches 0.
    EXPECT_EQ(sv::host::postPowerBroadcast(PBT_APMSUSPEND), 2);
    EXPECT_EQ(sv::host::postPowerBroadcast(PBT_APMSUSPEND, static_cast<DWORD>(::getpid()) + 1), 0);
    std::vector<HWND> got;
    MSG m;
    while (sv::host::waitForPostedMessage(&m, 2000)) {
        EXPECT_EQ(m.message, WM_POWERBROADCAST);
        got.push_back(m.hwnd);
        if (got.size() == 2) break;
    }
    // The window registered last is expected first in the queue.
    EXPECT_EQ(got, (std::vector<HWND>{b, a}));
    // No windows: nobody is reached, nothing fails.
    DestroyWindow(a);
    DestroyWindow(b);
    EXPECT_EQ(sv::host::postEndSession(true), 0);
}

int tool(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string text;
    int code = svtest::runProgram(svtest::binDir() / "sonvari-host", args, &text);
    if (out) *out = text;
    return code;
}

TEST_F(SystemMessages, ControlToolPostsToTheRunningProgram) {
    HWND other = sv::host::registerWindow(u"C", u"Notepad");
    HWND main = sv::host::registerWindow(u"Qt640QWindowIcon", u"Sonvari \u2014 Normal");
    ASSERT_TRUE(RegisterHotKey(main, 3, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'L'));
    std::string out;
    EXPECT_EQ(tool({"windows"}, &out), 0);
    EXPECT_NE(out.find(sv::host::hwndText(main)), std::string::npos) << out;
    EXPECT_NE(out.find("Sonvari \u2014 Normal"), std::string::npos) << out;

    struct Case {
        std::vector<std::string> args;
        HWND hwnd;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // WM_HOTKEY carries the virtual key in the high word of lParam and the modifiers in the low
    // word; MOD_NOREPEAT from the registration is not part of it.
    const LPARAM ctrlAltL = ('L' << 16) | MOD_CONTROL | MOD_ALT;
    for (const Case& c : {
             Case{{"post", "wake"}, main, WM_USER + 1, 0, 0},
             Case{{"post", "--class", "qt640qwindowicon", "wake", "Normal"}, main, WM_USER + 1, 0, 0},
             Case{{"post", "hotkey", "3"}, main, WM_HOTKEY, 3, ctrlAltL},
             Case{{"post", "hotkey", "Ctrl+Alt+L"}, main, WM_HOTKEY, 3, ctrlAltL},
             Case{{"post", "message", sv::host::hwndText(other), "0x8001", "5", "-1"}, other, WM_APP + 1, 5, -1},
         }) {
        ASSERT_EQ(tool(c.args, &out), 0) << out;
        MSG m;
        ASSERT_TRUE(sv::host::waitForPostedMessage(&m, 5000)) << c.args[1];
        EXPECT_EQ(m.hwnd, c.hwnd) << c.args[1];
        EXPECT_EQ(m.message, c.message) << c.args[1];
        EXPECT_EQ(m.wParam, c.wParam) << c.args[1];
        EXPECT_EQ(m.lParam, c.lParam) << c.args[1];
    }

    // Power and session messages go to every window, in the order posted.
    for (const char* what : {"suspend", "resume-auto", "resume"}) {
        ASSERT_EQ(tool({"post", what}), 0) << what;
    }
    ASSERT_EQ(tool({"post", "endsession", "logoff"}), 0);
    std::vector<std::pair<UINT, WPARAM>> got;
    MSG m;
    // Each power or session message reaches both test windows, five apiece, so ten takes drain the
    // queue without waiting out the timeout. Only the main window's messages are kept.
    for (int taken = 0; taken < 10 && sv::host::waitForPostedMessage(&m, 5000); ++taken) {
        if (m.hwnd == main) got.emplace_back(m.message, m.wParam);
        if (m.message == WM_ENDSESSION) {
            EXPECT_EQ(m.lParam, ENDSESSION_LOGOFF);
        }
    }
    EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_POWERBROADCAST, PBT_APMSUSPEND},
                                                         {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},
                                                         {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND},
                                                         {WM_QUERYENDSESSION, 0},
                                                         {WM_ENDSESSION, TRUE}}));

    // Nothing to reach: exit 1; nonsense: a usage error.
    EXPECT_EQ(tool({"post", "wake", "Nothing like it"}), 1);
    // Hotkey 9 was never registered and process 1 owns no test window, so these reach nothing.
    EXPECT_EQ(tool({"post", "hotkey", "9"}), 1);
    EXPECT_EQ(tool({"post", "suspend", "--pid", "1"}), 1);
    // An unknown power event and a non-numeric message argument are usage errors.
    EXPECT_EQ(tool({"post", "hibernate"}), 2);
    EXPECT_EQ(tool({"post", "message", "0x1", "zz"}), 2);
}

}  // namespace
