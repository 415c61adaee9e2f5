/*
 * Checks that system parameters, system colours and theme registry values read the same through
 * the Windows calls, the host's own setters and the sonvari-host tool. Settings start as an
 * ordinary PC's. They can be changed by setSystemParameters, SPI_SET actions or the tool, and
 * processes started later see them too.
 */
#include "platform/registry.h"
#include "platform/sysparams.h"
#include "platform/window.h"
#include "sv_test.h"

namespace {

class SystemParameters : public svtest::HostRootTest {};

// v starts at -1, so a call that writes nothing reads as neither TRUE nor FALSE.
BOOL query(UINT action) {
    BOOL v = -1;
    EXPECT_TRUE(SystemParametersInfoW(action, 0, &v, 0));
    return v;
}

TEST_F(SystemParameters, FreshHostIsAnOrdinaryPc) {
    HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0));
    EXPECT_EQ(hc.dwFlags & HCF_HIGHCONTRASTON, 0u);
    EXPECT_NE(hc.dwFlags & HCF_AVAILABLE, 0u);
    EXPECT_EQ(query(SPI_GETCLIENTAREAANIMATION), TRUE);
    EXPECT_EQ(query(SPI_GETSCREENREADER), FALSE);
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), RGB(0, 120, 215));
    // RGB puts red in the low byte, so RGB(0, 120, 215) is 0xD7 << 16 | 0x78 << 8 = 0x00D77800;
    // both forms are checked.
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), 0x00D77800u);
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), 0x00FFFFFFu);
}

TEST_F(SystemParameters, HostSettingsAreWhatTheCallsReport) {
    sv::host::SystemParameters p;
    p.highContrast = true;
    p.highContrastHighlight = RGB(0x1A, 0xEB, 0xFF);
    p.highContrastScheme = u"High Contrast #1";
    p.clientAreaAnimation = false;
    p.screenReader = true;
    ASSERT_TRUE(sv::host::setSystemParameters(p));

    HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
    // The size argument is 0 here, yet the call succeeds because the structure's own cbSize is
    // right; a short cbSize fails in BadArgumentsFailAsOnWindows.
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETHIGHCONTRAST, 0, &hc, 0));
    EXPECT_NE(hc.dwFlags & HCF_HIGHCONTRASTON, 0u);
    ASSERT_NE(hc.lpszDefaultScheme, nullptr);
    EXPECT_EQ(std::u16string(hc.lpszDefaultScheme), u"High Contrast #1");
    EXPECT_EQ(query(SPI_GETCLIENTAREAANIMATION), FALSE);
    EXPECT_EQ(query(SPI_GETSCREENREADER), TRUE);
    // The scheme's highlight while high contrast is on, the normal one after.
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), RGB(0x1A, 0xEB, 0xFF));
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), 0u);

    // The SET actions change the same settings.
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0, reinterpret_cast<void*>(TRUE), 0));
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETSCREENREADER, FALSE, nullptr, 0));
    HIGHCONTRASTW off{sizeof(HIGHCONTRASTW), HCF_AVAILABLE, nullptr};
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof off, &off, 0));
    EXPECT_EQ(query(SPI_GETCLIENTAREAANIMATION), TRUE);
    EXPECT_EQ(query(SPI_GETSCREENREADER), FALSE);
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), RGB(0, 120, 215));
    // Turning high contrast off with no scheme leaves the stored scheme name in place.
    EXPECT_EQ(sv::host::systemParameters().highContrastScheme, u"High Contrast #1");
}

SV_CHILD(read_screen_reader) {
    BOOL on = FALSE;
    if (!SystemParametersInfoW(SPI_GETSCREENREADER, 0, &on, 0)) return 10;
    // The setting comes back as the exit code, 1 or 0; 10 means the call itself failed.
    return on ? 1 : 0;
}

TEST_F(SystemParameters, OtherProcessesSeeTheSameSettings) {
    EXPECT_EQ(svtest::runChild("read_screen_reader"), 0);
    // A process started after the change must see it, so the setting cannot live only in this
    // process.
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETSCREENREADER, TRUE, nullptr, SPIF_SENDCHANGE));
    EXPECT_EQ(svtest::runChild("read_screen_reader"), 1);
}

TEST_F(SystemParameters, BadArgumentsFailAsOnWindows) {
    HIGHCONTRASTW small{8, 0, nullptr};
    BOOL b;
    struct Case {
        UINT action;
        UINT ui;
        void* pv;
        DWORD error;
    };
    // The first case has a cbSize of 8, too small for HIGHCONTRASTW. The next two pass no buffer,
    // and the last uses an action value the host does not handle.
    for (const Case& c : {Case{SPI_GETHIGHCONTRAST, 0, &small, ERROR_INVALID_PARAMETER},
                          Case{SPI_GETHIGHCONTRAST, 0, nullptr, ERROR_INVALID_PARAMETER},
                          Case{SPI_GETSCREENREADER, 0, nullptr, ERROR_INVALID_PARAMETER},
                          Case{0x7777, 0, &b, ERROR_INVALID_SPI_VALUE}}) {
        SetLastError(0);
        EXPECT_FALSE(SystemParametersInfoW(c.action, c.ui, c.pv, 0)) << c.action;
        EXPECT_EQ(GetLastError(), c.error) << c.action;
    }
    // An out-of-range colour index gives 0.
    EXPECT_EQ(GetSysColor(999), 0u);
}

TEST_F(SystemParameters, ThemeValuesLiveInTheUserRegistry) {
    // The fields are appsUseLightTheme then systemUsesLightTheme. Each is stored as a REG_DWORD
    // under the current user's Personalize key, and std::nullopt removes it.
    ASSERT_TRUE(sv::host::setThemeValues({0u, 1u}));
    const char16_t* key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    // value starts at 7, so a read that writes nothing cannot pass as 0.
    DWORD value = 7, size = sizeof value, type = 0;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key, u"AppsUseLightTheme", RRF_RT_REG_DWORD, &type, &value, &size),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    auto v = sv::host::themeValues();
    EXPECT_EQ(v.appsUseLightTheme, 0u);
    EXPECT_EQ(v.systemUsesLightTheme, 1u);

    ASSERT_TRUE(sv::host::setThemeValues({1u, std::nullopt}));
    v = sv::host::themeValues();
    EXPECT_EQ(v.appsUseLightTheme, 1u);
    EXPECT_FALSE(v.systemUsesLightTheme);
    ASSERT_TRUE(sv::host::setThemeValues({std::nullopt, std::nullopt}));  // removing what is gone is fine
}

TEST_F(SystemParameters, ControlToolShowsAndSetsThem) {
    const std::filesystem::path tool = svtest::binDir() / "sonvari-host";
    std::string out;
    // Passing this test's root makes the tool act on the same settings this process reads.
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "sysparams", "set", "high-contrast", "on", "animation",
                                        "off"},
                                 &out),
              0)
        << out;
    HIGHCONTRASTW hc{sizeof(HIGHCONTRASTW), 0, nullptr};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0));
    EXPECT_NE(hc.dwFlags & HCF_HIGHCONTRASTON, 0u);
    EXPECT_EQ(query(SPI_GETCLIENTAREAANIMATION), FALSE);
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "sysparams"}, &out), 0) << out;
    EXPECT_EQ(out, "high-contrast = on\nanimation = off\nscreen-reader = off\n");
    EXPECT_EQ(svtest::runProgram(tool, {"--root", root().string(), "sysparams", "set", "screen-reader", "maybe"}, &out), 2);
    EXPECT_EQ(svtest::runProgram(tool, {"--root", root().string(), "sysparams", "set", "volume", "on"}, &out), 2);
    // A rejected command leaves the settings as they were.
    EXPECT_EQ(query(SPI_GETSCREENREADER), FALSE);
}

}  // namespace
