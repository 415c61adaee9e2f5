/*
 * Tests emulated hotkey registration. RegisterHotKey enters a combination of modifiers and virtual
 * key in a host-wide list shared across processes. A combination held by another process, by this
 * one, or marked taken in the host is refused with ERROR_HOTKEY_ALREADY_REGISTERED. Entries go on
 * UnregisterHotKey, when the window is destroyed or when the holding process ends. pressHotkey and
 * postHotkey post WM_HOTKEY to the holder, and the control tool, parseHotkey and hotkeyText handle
 * text forms such as "Ctrl+Alt+A".
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/hotkey.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

class Hotkeys : public svtest::HostRootTest {};

constexpr UINT kCtrlAlt = MOD_CONTROL | MOD_ALT;

// Registers Ctrl+Alt+A on its window, tells the parent through a file, and
// holds it until WM_CLOSE arrives.
SV_CHILD(hotkey_holder) {
    // Exits with 10 when the window or the hotkey cannot be had, and 20 when a wait for a message
    // fails before WM_CLOSE.
    HWND self = sv::host::registerWindow(u"SonvariTestClass", u"Holder");
    if (!self || !RegisterHotKey(self, 1, kCtrlAlt, 'A')) return 10;
    std::ofstream(args.at(0)) << "ready";
    MSG m;
    while (sv::host::waitForPostedMessage(&m, 20000))
        if (m.message == WM_CLOSE) return 0;
    return 20;
}

TEST_F(Hotkeys, CombinationHeldByAnotherProcessFailsUntilThatProcessEnds) {
    auto ready = root() / "holder-ready";
    auto child = svtest::startChild("hotkey_holder", {ready.string()});
    // Waiting for the ready file makes sure the child's registration exists before the checks.
    ASSERT_TRUE(svtest::waitFor([&] { return std::filesystem::exists(ready); }, 20000));
    HWND mine = sv::host::registerWindow(u"C", u"Sonvari");

    SetLastError(0);
    EXPECT_FALSE(RegisterHotKey(mine, 1, kCtrlAlt, 'A'));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    // MOD_NOREPEAT does not make it another combination.
    EXPECT_FALSE(RegisterHotKey(mine, 3, kCtrlAlt | MOD_NOREPEAT, 'A'));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    // Other keys or modifiers are free.
    EXPECT_TRUE(RegisterHotKey(mine, 2, kCtrlAlt, 'M'));
    EXPECT_TRUE(RegisterHotKey(mine, 4, kCtrlAlt | MOD_SHIFT | MOD_NOREPEAT, 'A'));

    // The list holds the child's entry and this process's two, and the first is the child's.
    auto list = sv::host::hotkeys();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(static_cast<int>(list[0].processId), child.pid);

    // The child is killed, not sent WM_CLOSE, so its entry is dropped because its process ended;
    // re-registering keeps the count at three.
    svtest::killChild(child);
    svtest::waitChild(child);
    // The registration of the ended process is dropped.
    EXPECT_TRUE(RegisterHotKey(mine, 1, kCtrlAlt, 'A'));
    EXPECT_EQ(sv::host::hotkeys().size(), 3u);
}

TEST_F(Hotkeys, CombinationMarkedTakenInTheHostFails) {
    HWND mine = sv::host::registerWindow(u"C", u"Sonvari");
    // A taken mark blocks the combination whatever MOD_NOREPEAT says; removing the mark a second
    // time returns false.
    ASSERT_TRUE(sv::host::markHotkeyTaken({kCtrlAlt | MOD_SHIFT, 'L'}));
    EXPECT_FALSE(RegisterHotKey(mine, 7, kCtrlAlt | MOD_SHIFT | MOD_NOREPEAT, 'L'));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    EXPECT_EQ(sv::host::takenHotkeys(), (std::vector<sv::host::KeyCombination>{{kCtrlAlt | MOD_SHIFT, 'L'}}));
    ASSERT_TRUE(sv::host::unmarkHotkeyTaken({kCtrlAlt | MOD_SHIFT, 'L'}));
    EXPECT_FALSE(sv::host::unmarkHotkeyTaken({kCtrlAlt | MOD_SHIFT, 'L'}));
    EXPECT_TRUE(RegisterHotKey(mine, 7, kCtrlAlt | MOD_SHIFT | MOD_NOREPEAT, 'L'));
    // A second registration of one's own combination fails as well.
    EXPECT_FALSE(RegisterHotKey(mine, 8, kCtrlAlt | MOD_SHIFT, 'L'));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
}

TEST_F(Hotkeys, WindowRulesAndUnregistering) {
    HWND mine = sv::host::registerWindow(u"C", u"Sonvari");
    struct Case {
        HWND hwnd;
        UINT mods;
        UINT vk;
        DWORD error;
    };
    HWND gone = sv::host::hwndFromText("0x7FFF0000");
    // The cases: a handle that names no window, a modifier bit outside the known ones, and virtual
    // key 0.
    for (const Case& c : {Case{gone, kCtrlAlt, 'A', ERROR_INVALID_WINDOW_HANDLE},
                          Case{mine, 0x0100, 'A', ERROR_INVALID_PARAMETER},
                          Case{mine, kCtrlAlt, 0, ERROR_INVALID_PARAMETER}}) {
        SetLastError(0);
        EXPECT_FALSE(RegisterHotKey(c.hwnd, 1, c.mods, c.vk));
        EXPECT_EQ(GetLastError(), c.error) << c.mods << " " << c.vk;
    }

    ASSERT_TRUE(RegisterHotKey(mine, 1, kCtrlAlt, 'A'));
    // An id the window never registered fails with ERROR_HOTKEY_NOT_REGISTERED.
    EXPECT_FALSE(UnregisterHotKey(mine, 2));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_NOT_REGISTERED);
    EXPECT_TRUE(UnregisterHotKey(mine, 1));
    EXPECT_FALSE(UnregisterHotKey(mine, 1));
    EXPECT_TRUE(sv::host::hotkeys().empty());

    // Destroying the window releases its hotkeys.
    ASSERT_TRUE(RegisterHotKey(mine, 1, kCtrlAlt, 'A'));
    ASSERT_TRUE(DestroyWindow(mine));
    EXPECT_TRUE(sv::host::hotkeys().empty());
    HWND next = sv::host::registerWindow(u"C", u"Sonvari");
    EXPECT_TRUE(RegisterHotKey(next, 1, kCtrlAlt, 'A'));

    // Armed with a count of 1, the fault fails this one registration.
    sv::faults::arm("hotkey.register", ERROR_ACCESS_DENIED, 1);
    EXPECT_FALSE(RegisterHotKey(next, 2, kCtrlAlt, 'M'));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Tries to register a hotkey on the window given as text; exits with the error.
SV_CHILD(hotkey_on_foreign_window) {
    SetLastError(0);
    if (RegisterHotKey(sv::host::hwndFromText(args.at(0)), 1, kCtrlAlt, 'Q')) return 0;
    // An exit status keeps only 8 bits, so the error is reduced mod 256 and the test compares the
    // same way.
    return static_cast<int>(GetLastError() % 256);
}

TEST_F(Hotkeys, AnotherProcessCannotRegisterOnOurWindow) {
    HWND mine = sv::host::registerWindow(u"C", u"Sonvari");
    // The window belongs to this process, so the child's registration on it fails with
    // ERROR_WINDOW_OF_OTHER_THREAD.
    EXPECT_EQ(svtest::runChild("hotkey_on_foreign_window", {sv::host::hwndText(mine)}),
              static_cast<int>(ERROR_WINDOW_OF_OTHER_THREAD % 256));
}

TEST_F(Hotkeys, PressDeliversWmHotkeyToTheHolder) {
    HWND mine = sv::host::registerWindow(u"C", u"Sonvari");
    ASSERT_TRUE(RegisterHotKey(mine, 4, kCtrlAlt | MOD_SHIFT | MOD_NOREPEAT, '1'));
    // A null window makes a thread hotkey, delivered with a null hwnd.
    ASSERT_TRUE(RegisterHotKey(nullptr, 9, MOD_WIN, 0x70));
    // Without Shift the combination differs; the press that follows shows MOD_NOREPEAT is not
    // needed to match the registration.
    EXPECT_FALSE(sv::host::pressHotkey({kCtrlAlt, '1'}));  // nobody holds it

    ASSERT_TRUE(sv::host::pressHotkey({kCtrlAlt | MOD_SHIFT, '1'}));
    MSG m;
    ASSERT_TRUE(sv::host::waitForPostedMessage(&m, 5000));
    EXPECT_EQ(m.hwnd, mine);
    EXPECT_EQ(m.message, WM_HOTKEY);
    EXPECT_EQ(m.wParam, 4u);
    // lParam carries the virtual key in the high word and the modifiers, without MOD_NOREPEAT, in
    // the low word: ('1' << 16) | Ctrl | Alt | Shift.
    EXPECT_EQ(m.lParam, static_cast<LPARAM>(('1' << 16) | kCtrlAlt | MOD_SHIFT));

    // postHotkey returns 1 for the registered id 9 and 0 for id 5, which nobody holds.
    EXPECT_EQ(sv::host::postHotkey(9), 1);
    ASSERT_TRUE(sv::host::waitForPostedMessage(&m, 5000));
    EXPECT_EQ(m.hwnd, nullptr);  // a thread hotkey
    EXPECT_EQ(m.wParam, 9u);
    EXPECT_EQ(sv::host::postHotkey(5), 0);
}

TEST_F(Hotkeys, ControlToolMarksCombinationsTaken) {
    // Runs the control tool and returns its exit code, handing back its output when out is given.
    auto tool = [](const std::vector<std::string>& args, std::string* out = nullptr) {
        std::string text;
        int code = svtest::runProgram(svtest::binDir() / "sonvari-host", args, &text);
        if (out) *out = text;
        return code;
    };
    // The tool accepts lower-case names and lists them in the canonical form.
    ASSERT_EQ(tool({"hotkey", "taken", "add", "ctrl+alt+a"}), 0);
    HWND mine = sv::host::registerWindow(u"C", u"Sonvari");
    EXPECT_FALSE(RegisterHotKey(mine, 1, kCtrlAlt, 'A'));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    ASSERT_TRUE(RegisterHotKey(mine, 2, kCtrlAlt, 'M'));

    std::string out;
    ASSERT_EQ(tool({"hotkey", "taken", "list"}, &out), 0);
    EXPECT_EQ(out, "Ctrl+Alt+A\n");
    ASSERT_EQ(tool({"hotkey", "list"}, &out), 0);
    EXPECT_NE(out.find("Ctrl+Alt+M"), std::string::npos) << out;
    EXPECT_NE(out.find("id 2"), std::string::npos) << out;
    EXPECT_NE(out.find("Ctrl+Alt+A"), std::string::npos) << out;

    // Removing a mark that is not there exits with 1, and a combination that does not parse exits
    // with 2.
    EXPECT_EQ(tool({"hotkey", "taken", "remove", "Ctrl+Alt+A"}), 0);
    EXPECT_EQ(tool({"hotkey", "taken", "remove", "Ctrl+Alt+A"}), 1);
    EXPECT_EQ(tool({"hotkey", "taken", "add", "Ctrl+"}), 2);
    EXPECT_TRUE(RegisterHotKey(mine, 1, kCtrlAlt, 'A'));
}

TEST(HotkeyText, NamesAndParsesCombinations) {
    struct Case {
        const char* text;
        UINT mods;
        UINT vk;
    };
    // Each text must parse and print back unchanged: F12 maps to 0x7B, Space to 0x20 and VolumeUp
    // to 0xAF, and a key with no name is written in hex.
    for (const Case& c : {Case{"Ctrl+Alt+A", kCtrlAlt, 'A'}, Case{"Ctrl+Alt+Shift+1", kCtrlAlt | MOD_SHIFT, '1'},
                          Case{"Win+F12", MOD_WIN, 0x7B}, Case{"Alt+Space", MOD_ALT, 0x20},
                          Case{"Ctrl+0x6B", MOD_CONTROL, 0x6B}, Case{"Shift+VolumeUp", MOD_SHIFT, 0xAF}}) {
        sv::host::KeyCombination k;
        ASSERT_TRUE(sv::host::parseHotkey(c.text, &k)) << c.text;
        EXPECT_EQ(k.modifiers, c.mods) << c.text;
        EXPECT_EQ(k.vk, c.vk) << c.text;
        EXPECT_EQ(sv::host::hotkeyText(k), c.text);
    }
    sv::host::KeyCombination k;
    // "control" and lower case are accepted, but hotkeyText writes "Ctrl" and an upper-case
    // letter.
    EXPECT_TRUE(sv::host::parseHotkey("control+alt+l", &k));
    EXPECT_EQ(sv::host::hotkeyText(k), "Ctrl+Alt+L");
    // Refused: empty text, no key, two keys, an empty part, an unknown modifier, an unknown key
    // name and key 0.
    for (const char* bad : {"", "Ctrl+Alt", "Ctrl+A+B", "Ctrl++A", "Hyper+A", "F25", "0x00"})
        EXPECT_FALSE(sv::host::parseHotkey(bad, &k)) << bad;
}

}  // namespace
