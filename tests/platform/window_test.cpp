/*
 * Exercises the host's emulation of Win32 windows. It covers registering top-level and
 * message-only windows, finding, describing and enumerating them, and posting to them from this
 * process and from child processes. It also covers filtering the thread's own queue with
 * PeekMessageW, injected post failures and foreground permission. Each child declared with
 * SV_CHILD registers a window under the title passed as its first argument. The parent finds that
 * window with waitForWindow, which polls FindWindowW, and only then posts, so no child is posted
 * to before its window exists. Each child reports its verdict as an exit code read with
 * svtest::waitChild.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/window.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

class Windows : public svtest::HostRootTest {};

// A program with one top-level window that reports what it receives: each
// message it takes is checked against the expected message, wParam and
// lParam given as "msg:w:l" words. Exit 0 when all arrived in that order.
SV_CHILD(window_receiver) {
    // Each failing step has its own exit code: registration 10, an unparsable argument 11, a
    // timeout 20, a wrong target window 21 and a content mismatch 30 and up.
    HWND self = sv::host::registerWindow(u"SonvariTestClass", sv::fromUtf8(args.at(0)));
    if (!self) return 10;
    for (std::size_t i = 1; i < args.size(); ++i) {
        unsigned long msg = 0, w = 0;
        long l = 0;
        // Each argument must yield all three fields. For example, "5:7:-9" gives msg 5, w 7 and l
        // -9, while anything with fewer fields exits 11.
        if (std::sscanf(args[i].c_str(), "%lu:%lu:%ld", &msg, &w, &l) != 3) return 11;
        MSG m;
        if (!sv::host::waitForPostedMessage(&m, 20000)) return 20;
        if (m.hwnd != self) return 21;
        // Messages are checked in argument order, and the code names the argument that mismatched.
        // A wrong second message (i = 2) exits 32, and i % 50 keeps the code below 80.
        if (m.message != msg || m.wParam != w || m.lParam != l) return 30 + static_cast<int>(i % 50);
    }
    return 0;
}

// Sends `count` numbered messages as fast as it can.
SV_CHILD(window_receiver_count) {
    HWND self = sv::host::registerWindow(u"SonvariTestClass", sv::fromUtf8(args.at(0)));
    if (!self) return 10;
    int count = std::stoi(args.at(1));
    // Only WM_APP is accepted, and wParam must equal the loop index. A lost or reordered message
    // shows up as a wParam different from i (exit 21), or, when the last ones never come, as the
    // 20-second timeout (exit 20).
    for (int i = 0; i < count; ++i) {
        MSG m;
        if (!sv::host::waitForPostedMessage(&m, 20000)) return 20;
        if (m.message != WM_APP || m.wParam != static_cast<WPARAM>(i)) return 21;
    }
    return 0;
}

// Holds a window until its stdin-less life is ended by the parent.
SV_CHILD(window_holder) {
    HWND self = sv::host::registerWindow(u"SonvariTestClass", sv::fromUtf8(args.at(0)));
    if (!self) return 10;
    MSG m;
    // Other messages are ignored. Only WM_CLOSE ends the loop with 0, and 20 seconds without a
    // message exits 20.
    while (sv::host::waitForPostedMessage(&m, 20000))
        if (m.message == WM_CLOSE) return 0;
    return 20;
}

// Returns the first top-level window whose whole title matches, polling for up to 20 seconds. The
// lambda stores each lookup in h, so after a timeout h holds the last, null result.
HWND waitForWindow(const char16_t* title) {
    HWND h = nullptr;
    svtest::waitFor([&] { return (h = FindWindowW(nullptr, title)) != nullptr; }, 20000);
    return h;
}

TEST_F(Windows, RegisteredWindowIsListedFoundAndDescribed) {
    HWND older = sv::host::registerWindow(u"Qt640QWindowIcon", u"Helper");
    HWND main = sv::host::registerWindow(u"Qt640QWindowIcon", u"Sonvari");
    ASSERT_TRUE(older && main);
    EXPECT_NE(older, main);
    EXPECT_TRUE(IsWindow(main));

    // Class and title match without regard to ASCII case; null matches all and
    // the newest window is on top.
    EXPECT_EQ(FindWindowW(u"qt640qwindowicon", u"SONVARI"), main);
    EXPECT_EQ(FindWindowW(nullptr, u"helper"), older);
    EXPECT_EQ(FindWindowW(u"Qt640QWindowIcon", nullptr), main);
    // A prefix of the title does not match, because the comparison covers the whole title.
    EXPECT_EQ(FindWindowW(nullptr, u"Sonvar"), nullptr);

    char16_t buf[128];
    // 7 is the length of "Sonvari" without its terminator.
    EXPECT_EQ(GetWindowTextW(main, buf, 128), 7);
    EXPECT_EQ(std::u16string(buf), u"Sonvari");
    EXPECT_EQ(GetWindowTextW(main, buf, 4), 3);  // cut to the buffer, terminated
    EXPECT_EQ(std::u16string(buf), u"Son");
    EXPECT_EQ(GetWindowTextLengthW(main), 7);
    // 16 is the number of characters in "Qt640QWindowIcon".
    EXPECT_EQ(GetClassNameW(main, buf, 128), 16);

    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(main, &pid), 0u);
    // This process registered the window, so it is the owner.
    EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));

    ASSERT_TRUE(SetWindowTextW(main, u"Sonvari \u2014 Normal"));
    // The lookup sees the new title at once, non-ASCII dash included.
    EXPECT_EQ(FindWindowW(nullptr, u"Sonvari \u2014 Normal"), main);

    // EnumWindows visits top-down and stops when the callback says so.
    std::vector<HWND> seen;
    auto collect = [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
    };
    EXPECT_TRUE(EnumWindows(collect, reinterpret_cast<LPARAM>(&seen)));
    // main was registered after older, so it comes first.
    EXPECT_EQ(seen, (std::vector<HWND>{main, older}));
    seen.clear();
    auto first = [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return FALSE;
    };
    // The callback returns FALSE at its first window, so only one handle is collected and
    // EnumWindows itself reports FALSE.
    EXPECT_FALSE(EnumWindows(first, reinterpret_cast<LPARAM>(&seen)));
    EXPECT_EQ(seen.size(), 1u);

    ASSERT_TRUE(DestroyWindow(older));
    EXPECT_FALSE(IsWindow(older));
    // A destroyed handle yields 0 characters and sets ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_EQ(GetWindowTextW(older, buf, 128), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(sv::host::windows().size(), 1u);
}

TEST_F(Windows, MessageOnlyWindowTakesPostsButIsNeitherListedNorBroadcastTo) {
    HWND main = sv::host::registerWindow(u"SonvariTestClass", u"Main");
    HWND tray = sv::host::registerMessageWindow(u"TrayClass", u"Main");
    ASSERT_TRUE(main && tray);
    // The message-only window is kept in a separate list, so windows() and FindWindowW see only
    // main, although both windows carry the title Main.
    ASSERT_EQ(sv::host::windows().size(), 1u);
    EXPECT_EQ(sv::host::windows()[0].hwnd, main);
    EXPECT_EQ(FindWindowW(u"TrayClass", nullptr), nullptr);
    ASSERT_EQ(sv::host::messageWindows().size(), 1u);
    EXPECT_EQ(sv::host::messageWindows()[0].hwnd, tray);
    EXPECT_EQ(sv::host::messageWindows()[0].className, u"TrayClass");
    EXPECT_TRUE(IsWindow(tray));

    // The broadcast is posted before the direct post, so the first message taken must be the
    // broadcast's copy for main.
    EXPECT_TRUE(PostMessageW(HWND_BROADCAST, WM_APP + 1, 1, 0));
    EXPECT_TRUE(PostMessageW(tray, WM_APP + 2, 2, 0));
    MSG m;
    ASSERT_TRUE(sv::host::waitForPostedMessage(&m, 20000));
    EXPECT_EQ(m.hwnd, main);  // the broadcast reached the listed window only
    EXPECT_EQ(m.message, WM_APP + 1);
    ASSERT_TRUE(sv::host::waitForPostedMessage(&m, 20000));
    EXPECT_EQ(m.hwnd, tray);
    EXPECT_EQ(m.message, WM_APP + 2);
    // A short 50 ms wait that finds nothing shows that the broadcast made no copy for tray.
    EXPECT_FALSE(sv::host::waitForPostedMessage(&m, 50));

    ASSERT_TRUE(DestroyWindow(tray));
    EXPECT_TRUE(sv::host::messageWindows().empty());
    EXPECT_EQ(sv::host::windows().size(), 1u);
    DestroyWindow(main);
}

TEST_F(Windows, MessagePostedByAnotherProcessArrivesInOrder) {
    std::string expect1 = std::to_string(WM_USER + 1) + ":0:0";
    std::string expect2 = std::to_string(WM_APP + 5) + ":7:-9";
    // The words follow the "msg:w:l" form that window_receiver parses, in the order of the two
    // posts below. The -9 checks that a negative lParam survives the trip between processes.
    auto child = svtest::startChild("window_receiver", {"Receiver", expect1, expect2});
    HWND h = waitForWindow(u"Receiver");
    ASSERT_NE(h, nullptr);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    // The owner of the window is the child, not this process.
    EXPECT_EQ(static_cast<int>(pid), child.pid);
    EXPECT_TRUE(PostMessageW(h, WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostMessageW(h, WM_APP + 5, 7, -9));
    EXPECT_EQ(svtest::waitChild(child), 0);
}

TEST_F(Windows, BurstOfPostsIsNeitherLostNorReordered) {
    // Far more than the kernel's datagram backlog of a socket.
    constexpr int kCount = 500;
    auto child = svtest::startChild("window_receiver_count", {"Burst", std::to_string(kCount)});
    HWND h = waitForWindow(u"Burst");
    ASSERT_NE(h, nullptr);
    // Posting stops at the first refusal, and the streamed index names it. The child's exit code
    // then tells a loss (21 or 20) from success (0).
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(PostMessageW(h, WM_APP, static_cast<WPARAM>(i), 0)) << i;
    EXPECT_EQ(svtest::waitChild(child), 0);
}

TEST_F(Windows, WindowOfAnEndedProcessIsGoneAndRefusesPosts) {
    auto child = svtest::startChild("window_holder", {"Holder"});
    HWND h = waitForWindow(u"Holder");
    ASSERT_NE(h, nullptr);
    // Another process may not destroy it.
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    svtest::killChild(child);
    // The expected status is 128 + 9, the form that a child ended by signal 9 takes.
    EXPECT_EQ(svtest::waitChild(child), 128 + 9);

    EXPECT_FALSE(IsWindow(h));
    // Cleared so that the check below proves PostMessageW set ERROR_INVALID_WINDOW_HANDLE itself,
    // rather than leaving the ERROR_ACCESS_DENIED from the destroy attempt.
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(h, WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(FindWindowW(nullptr, u"Holder"), nullptr);
    // A window that is gone reports owner thread 0, and a null pid pointer is accepted.
    EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), 0u);
    // A never-issued value fails the same way.
    EXPECT_FALSE(PostMessageW(sv::host::hwndFromText("0x7FFF0000"), WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windows, OwnQueueTakesMessagesByWindowAndRange) {
    HWND a = sv::host::registerWindow(u"C", u"A");
    HWND b = sv::host::registerWindow(u"C", u"B");
    ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostMessageW(b, WM_HOTKEY, 2, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_APP, 3, 0));  // the thread's own queue
    MSG m;
    // Wait for all three to be queued.
    ASSERT_TRUE(svtest::waitFor([&] {
        // PM_NOREMOVE leaves all three messages queued; the wait ends only once each filter finds
        // its message.
        return PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_NOREMOVE) && PeekMessageW(&m, a, 0, 0, PM_NOREMOVE) &&
               PeekMessageW(&m, b, 0, 0, PM_NOREMOVE);
    }));
    // Filtering by b takes b's message even though it was posted second.
    ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 2u);
    // With a null window and the range WM_APP to 0xFFFF, a's WM_USER + 1 lies below the range.
    // Only the thread message matches, and its hwnd is null.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP, 0xFFFF, PM_REMOVE));
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_EQ(m.wParam, 3u);
    // Only a's message remains; after it the queue is empty.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.hwnd, a);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

    // Broadcast reaches every window.
    ASSERT_TRUE(PostMessageW(HWND_BROADCAST, WM_APP + 1, 0, 0));
    std::vector<HWND> got;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(sv::host::waitForPostedMessage(&m, 5000));
        got.push_back(m.hwnd);
    }
    // Copies arrive top-down, so b, registered last, comes before a.
    EXPECT_EQ(got, (std::vector<HWND>{b, a}));
}

TEST_F(Windows, PostFailsOnDemandWithTheArmedCode) {
    HWND a = sv::host::registerWindow(u"C", u"A");
    // Arms the "window.post" fault with ERROR_NOT_ENOUGH_QUOTA and a count of 1. The test expects
    // exactly the next post to fail and the one after it to succeed.
    sv::faults::arm("window.post", ERROR_NOT_ENOUGH_QUOTA, 1);
    EXPECT_FALSE(PostMessageW(a, WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_TRUE(PostMessageW(a, WM_USER + 1, 0, 0));
    // Taken, so that no later test of this process finds it in the queue.
    MSG m;
    ASSERT_TRUE(sv::host::waitForPostedMessage(&m, 5000));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 1));
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "the refused post queued nothing";
}

// Registers a window, waits for a nudge, then tries to come to the front:
// exit 0 when the host granted it, 1 when it refused.
SV_CHILD(foreground_taker) {
    HWND self = sv::host::registerWindow(u"SonvariTestClass", sv::fromUtf8(args.at(0)));
    MSG m;
    // The child waits for a post before trying, which lets the parent grant permission first. A
    // failed registration or a missing nudge exits 10.
    if (!self || !sv::host::waitForPostedMessage(&m, 20000)) return 10;
    return SetForegroundWindow(self) ? 0 : 1;
}

TEST_F(Windows, ForegroundNeedsPermissionOnceSomeoneHoldsIt) {
    HWND mine = sv::host::registerWindow(u"C", u"Mine");
    // Nothing has the foreground yet: anyone may take it.
    EXPECT_TRUE(SetForegroundWindow(mine));
    EXPECT_EQ(GetForegroundWindow(), mine);

    auto refused = svtest::startChild("foreground_taker", {"Refused"});
    const std::string refusedPid = std::to_string(refused.pid);
    HWND r = waitForWindow(u"Refused");
    // This post is the nudge. The child has no permission while mine holds the foreground, so it
    // must exit 1.
    ASSERT_TRUE(PostMessageW(r, WM_APP, 0, 0));
    EXPECT_EQ(svtest::waitChild(refused), 1);
    EXPECT_EQ(GetForegroundWindow(), mine);

    auto allowed = svtest::startChild("foreground_taker", {"Allowed"});
    const std::string allowedPid = std::to_string(allowed.pid);
    HWND a = waitForWindow(u"Allowed");
    // Permission is given before the nudge, so it is already in place when the child calls
    // SetForegroundWindow.
    EXPECT_TRUE(AllowSetForegroundWindow(static_cast<DWORD>(allowed.pid)));
    ASSERT_TRUE(PostMessageW(a, WM_APP, 0, 0));
    EXPECT_EQ(svtest::waitChild(allowed), 0);

    EXPECT_FALSE(AllowSetForegroundWindow(0x7FFFFFF0u));  // no such process
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetForegroundWindow(nullptr));

    // Entries read "foreground <handle> by <pid> granted" or "refused", and "allow <pid> by
    // <pid>", in call order. The failed AllowSetForegroundWindow and the null SetForegroundWindow
    // above add no entry, so exactly four are expected.
    std::string self = std::to_string(::getpid());
    auto record = sv::host::foregroundRecord();
    EXPECT_EQ(record, (std::vector<std::string>{
                          "foreground " + sv::host::hwndText(mine) + " by " + self + " granted",
                          "foreground " + sv::host::hwndText(r) + " by " + refusedPid + " refused",
                          "allow " + allowedPid + " by " + self,
                          "foreground " + sv::host::hwndText(a) + " by " + allowedPid + " granted",
                      }));
}

}  // namespace
