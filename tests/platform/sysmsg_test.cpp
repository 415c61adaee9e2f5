#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/hostroot.h"
#include "platform/sysmsg.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

class SystemMessages : public svtest::HostRootTest {};

// A program whose window takes every system message until WM_ENDSESSION and
// exits 0 when they came as "message:wParam" words say, in that order.
SV_CHILD(system_message_receiver) {
    HWND self = sv::host::registerWindow(u"SonvariTestClass", u"Sonvari");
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
    ASSERT_TRUE(svtest::waitFor([] { return FindWindowW(nullptr, u"Sonvari") != nullptr; }, 20000));
    EXPECT_EQ(sv::host::postSuspend(), 1);
    EXPECT_EQ(sv::host::postResume(), 1);
    EXPECT_EQ(sv::host::postPowerBroadcast(PBT_APMSUSPEND), 1);
    EXPECT_EQ(sv::host::postEndSession(false), 1);
    EXPECT_EQ(sv::host::postEndSession(true, ENDSESSION_LOGOFF), 1);
    EXPECT_EQ(svtest::waitChild(child), 0);
}

TEST_F(SystemMessages, EveryTopLevelWindowOrOneProcessIsReached) {
    HWND a = sv::host::registerWindow(u"C", u"A");
    HWND b = sv::host::registerWindow(u"C", u"B");
    EXPECT_EQ(sv::host::postPowerBroadcast(PBT_APMSUSPEND), 2);
    EXPECT_EQ(sv::host::postPowerBroadcast(PBT_APMSUSPEND, static_cast<DWORD>(::getpid()) + 1), 0);
    std::vector<HWND> got;
    MSG m;
    while (sv::host::waitForPostedMessage(&m, 2000)) {
        EXPECT_EQ(m.message, WM_POWERBROADCAST);
        got.push_back(m.hwnd);
        if (got.size() == 2) break;
    }
    EXPECT_EQ(got, (std::vector<HWND>{b, a}));
    // No windows: nobody is reached, nothing fails.
    DestroyWindow(a);
    DestroyWindow(b);
    EXPECT_EQ(sv::host::postEndSession(true), 0);
}

}  // namespace
