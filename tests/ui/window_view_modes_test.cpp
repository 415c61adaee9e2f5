/*
 * Checks the mini overlay pill on its own — corner snapping, window flags, hover opacity, the
 * reading threshold, the dot colour and dragging — and then the main window's mini mode,
 * minimising and header dragging. Mouse events go through sendMouse, which converts a global point
 * into the widget's coordinates at the moment it is sent. The window's mode word is read back
 * through lastModeSetting after each change.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <optional>

#include "platform/qt/tray.h"
#include "tests/ui/window_view_support.h"
#include "windows/window/mini_overlay.h"
#include "widgets/theme.h"

namespace {

using svtest::WindowViewTest;

using svtest::lastModeSetting;

// A mouse event at a global position, as the window system delivers it.
void sendMouse(QWidget* widget, QEvent::Type type, const QPoint& global, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
    // Mapping at send time means the same global point gives a different local point after the
    // widget has moved, which is how a real drag arrives.
    const QPointF local = widget->mapFromGlobal(QPointF(global));
    QMouseEvent event(type, local, QPointF(global), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

// The pill is 92 by 32 and lands 12 pixels inside an edge. A frame snaps only when it lies within
// 63 pixels of a horizontal edge and within 63 of a vertical edge; 64 on either axis gives
// nullopt, which means no snap. For the right edge, x becomes available.right() − 92 − 12, which
// is 1919 − 104 = 1815 here.
TEST(MiniPillSnap, CornersWithinTheAvailableArea) {
    // A 1920 x 1080 screen with a 40 px taskbar at the bottom.
    const QRect available(0, 0, 1920, 1040);
    const auto frameAt = [](int x, int y) { return QRect(x, y, MiniOverlay::kWidth, MiniOverlay::kHeight); };
    // The frame whose right edge lies `d` pixels inside the area's last column.
    const auto fromRight = [&](int d) { return available.right() - d - (MiniOverlay::kWidth - 1); };
    const auto fromBottom = [&](int d) { return available.bottom() - d - (MiniOverlay::kHeight - 1); };
    const QPoint topRight(1920 - 1 - 92 - 12, 12);
    const struct {
        const char* what;
        QRect frame;
        std::optional<QPoint> to;
    } cases[] = {
        {"63 from right and top", frameAt(fromRight(63), 63), topRight},
        {"63 from right, 300 from top", frameAt(fromRight(63), 300), std::nullopt},
        {"64 from right, 63 from top", frameAt(fromRight(64), 63), std::nullopt},
        {"63 from right, 64 from top", frameAt(fromRight(63), 64), std::nullopt},
        {"left and bottom", frameAt(10, fromBottom(20)), QPoint(12, 1039 - 32 - 12)},
        {"in the corner already", frameAt(0, 0), QPoint(12, 12)},
        {"far from every edge", frameAt(900, 500), std::nullopt},
        {"partly off the left", frameAt(-40, 30), QPoint(12, 12)},
    };
    // "partly off the left" still snaps to (12, 12), so a negative x counts as near the left edge.
    for (const auto& c : cases) EXPECT_EQ(MiniOverlay::snapPosition(c.frame, available), c.to) << c.what;

    // In an area narrower than two snap distances the right and bottom rules win.
    EXPECT_EQ(MiniOverlay::snapPosition(frameAt(20, 20), QRect(0, 0, 150, 100)), QPoint(149 - 92 - 12, 99 - 32 - 12));
    // A second screen to the right, its taskbar at the top.
    EXPECT_EQ(MiniOverlay::snapPosition(frameAt(1930, 60), QRect(1920, 48, 1280, 976)), QPoint(1932, 60));
    // The start position is the top-right corner of the area: 3199 − 92 − 12 = 3095, and 48 + 12 =
    // 60.
    EXPECT_EQ(MiniOverlay::startPosition(QRect(1920, 48, 1280, 976)), QPoint(3199 - 92 - 12, 60));
}

TEST(MiniPill, IsAFramelessToolWindowOnTop) {
    svtest::ensureQtApp();
    MiniOverlay pill;
    const Qt::WindowFlags flags = pill.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(pill.windowType(), Qt::Tool);
    EXPECT_EQ(pill.size(), QSize(92, 32));
    // The tolerance allows for the opacity being kept in 8 bits, so 0.65 comes back only
    // approximately.
    EXPECT_NEAR(pill.windowOpacity(), 0.65, 0.01);  // kept in 8 bits
    EXPECT_EQ(pill.toolTip(), QStringLiteral("Sonvari \u2014 Doppelklick \u00f6ffnet das Fenster"));

    // Under the mouse it is fully opaque.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&pill, &enter);
    EXPECT_NEAR(pill.windowOpacity(), 1.0, 0.01);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&pill, &leave);
    EXPECT_NEAR(pill.windowOpacity(), 0.65, 0.01);
}

// A reading is taken when its gain moves at least 0.05 from the stored one or when the active flag
// differs. A move from 0.05 to 0.09 is ignored, but the same 0.09 is taken once the flag turns
// off.
TEST(MiniPill, ReadingChangesBelowAHalfTenthOfADecibelAreIgnored) {
    svtest::ensureQtApp();
    MiniOverlay pill;
    const struct {
        float gain;
        bool active;
        float stored;
    } steps[] = {
        {0.0f, true, 0.0f},     // the flag changed
        {0.04f, true, 0.0f},    // too small a move
        {0.05f, true, 0.05f},   // enough
        {0.09f, true, 0.05f},
        {0.09f, false, 0.09f},  // the flag changed
        {-1.0f, false, -1.0f},
    };
    for (const auto& s : steps) {
        pill.setReading(s.gain, s.active);
        EXPECT_FLOAT_EQ(pill.gainDb(), s.stored) << s.gain;
        EXPECT_EQ(pill.active(), s.active) << s.gain;
    }
}

TEST(MiniPill, DotColourFollowsGainAndSwitch) {
    svtest::ensureQtApp();
    const struct {
        float gain;
        bool active;
        QColor dot;
    } cases[] = {
        {-3.0f, true, ThemeColors::ok},        // a cut
        {3.0f, true, ThemeColors::warn},       // a boost
        {0.2f, true, ThemeColors::accent},     // near zero
        {-3.0f, false, ThemeColors::muted},    // switched off
    };
    // A new pill for each case, so no earlier reading can hold back this one through the 0.05
    // threshold.
    for (const auto& c : cases) {
        MiniOverlay pill;
        pill.setReading(c.gain, c.active);
        const QImage image = svtest::paintWidget(pill);
        // The pixel at (13, 16) lies inside the dot; the comparison uses a tolerance instead of
        // exact equality.
        const QColor probe = image.pixelColor(13, 16);
        EXPECT_TRUE(svtest::near(probe, c.dot)) << c.gain << " " << c.active << " got " << probe.name().toStdString();
    }
}

TEST(MiniPill, DraggedNearACornerItSnapsThere) {
    svtest::ensureQtApp();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect available = screen->availableGeometry();
    MiniOverlay pill;
    pill.move(available.center());
    pill.show();

    // The grab point stays 30 by 10 pixels from the frame's corner throughout, so the drop point
    // puts the top left exactly 20 pixels in from both edges.
    const QPoint grab = pill.frameGeometry().topLeft() + QPoint(30, 10);
    sendMouse(&pill, QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
    // Drop it with its top left 20 px from the area's left and top edges.
    const QPoint drop = available.topLeft() + QPoint(20, 20) + QPoint(30, 10);
    sendMouse(&pill, QEvent::MouseMove, drop, Qt::NoButton, Qt::LeftButton);
    // While the button is held the pill follows the mouse exactly; the snap to (12, 12) happens
    // only on release.
    EXPECT_EQ(pill.pos(), available.topLeft() + QPoint(20, 20));
    sendMouse(&pill, QEvent::MouseButtonRelease, drop, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(pill.pos(), available.topLeft() + QPoint(12, 12));

    // A right-button drag does nothing.
    const QPoint before = pill.pos();
    sendMouse(&pill, QEvent::MouseButtonPress, grab, Qt::RightButton, Qt::RightButton);
    sendMouse(&pill, QEvent::MouseMove, available.center(), Qt::NoButton, Qt::RightButton);
    sendMouse(&pill, QEvent::MouseButtonRelease, available.center(), Qt::RightButton, Qt::NoButton);
    EXPECT_EQ(pill.pos(), before);
}

TEST_F(WindowViewTest, MiniModeAndBack) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    window->bringToFront();
    window->enterMiniMode();
    ASSERT_TRUE(window->miniOverlay);
    // The pill sits at the start position of the primary screen's available area, and the window
    // stores "mini" as its mode.
    MiniOverlay* pill = window->miniOverlay.get();
    EXPECT_TRUE(pill->isVisible());
    EXPECT_TRUE(window->isHidden());
    EXPECT_EQ(pill->pos(), MiniOverlay::startPosition(screen->availableGeometry()));
    EXPECT_EQ(lastModeSetting(), QStringLiteral("mini"));

    // A double click on the pill brings the window back.
    const QPoint inside = pill->frameGeometry().center();
    sendMouse(pill, QEvent::MouseButtonDblClick, inside, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(pill->isHidden());
    EXPECT_EQ(lastModeSetting(), QStringLiteral("window"));

    // The pill is made once and placed in its corner again on every entry.
    pill->move(pill->pos() + QPoint(-200, 100));
    window->enterMiniMode();
    EXPECT_EQ(window->miniOverlay.get(), pill);
    EXPECT_EQ(pill->pos(), MiniOverlay::startPosition(screen->availableGeometry()));

    // A tray click in mini mode brings the window back as well.
    window->trayIcon->simulateActivation(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(pill->isHidden());
}

TEST_F(WindowViewTest, MinimiseKeepsTheModeWord) {
    window->bringToFront();
    window->showMinimized();
    EXPECT_EQ(lastModeSetting(), QStringLiteral("window"));
}

TEST_F(WindowViewTest, OnlyTheHeaderDragsTheWindow) {
    window->bringToFront();
    const QPoint start = window->pos();
    // Row 44 is tried first, while the window is still at start; a press there must not move it,
    // whereas row 43, inside the header, moves the window by the drag's (30, 20).
    for (int y : {44, 43}) {
        const QPoint press = window->mapToGlobal(QPoint(100, y));
        sendMouse(window.get(), QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
        sendMouse(window.get(), QEvent::MouseMove, press + QPoint(30, 20), Qt::NoButton, Qt::LeftButton);
        sendMouse(window.get(), QEvent::MouseButtonRelease, press + QPoint(30, 20), Qt::LeftButton, Qt::NoButton);
        EXPECT_EQ(window->pos(), y == 44 ? start : start + QPoint(30, 20)) << y;
    }
}

}  // namespace
