// The capture guard in the main window: one host, bound to the window's
// state, placing its sheet over the mode card.
#include <QPushButton>
#include <QTest>

#include "platform/com.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"
#include "window_view_support.h"

namespace {

using WindowGuard = svtest::WindowWithComTest;

TEST_F(WindowGuard, TheWindowHostsOneGuardAndShowsItsHintOverTheModeCard) {
    ASSERT_NE(window->captureGuard, nullptr);
    EXPECT_TRUE(window->captureGuard->notificationsActive());
    CaptureGuardHost* first = window->captureGuard;
    window->setupCaptureGuard();
    EXPECT_EQ(window->captureGuard, first) << "a second set-up does nothing";

    window->show();
    presentCaptureHintPreview(*window->captureGuard, QStringLiteral("mic_hint"));
    CaptureHintSheet* sheet = window->captureGuard->sheet();
    ASSERT_NE(sheet, nullptr);
    const int cardTop = window->modeLightButton->parentWidget()->mapTo(window.get(), QPoint(0, 0)).y();
    EXPECT_EQ(sheet->geometry().top(), std::clamp(cardTop, 60, window->height() - 200));
    EXPECT_EQ(sheet->geometry().bottom(), window->height() - 1);
    EXPECT_EQ(sheet->parentWidget(), window.get());
}

}  // namespace
