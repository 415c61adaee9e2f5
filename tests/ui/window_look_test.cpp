// What a new user sees of the window, probed in its pixels: the program's
// icon (file, tray, header logo), the header's gaps, the ring's lines kept
// inside the track in both languages, the graph and the mini pill moving
// with the audio processing object, readouts without "-0.0", Qt's dialogs in
// the dark look inside the work area, and the install button's off look.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QtTest/QTest>
#include <cmath>
#include <set>

#include "app/i18n_tables.h"
#include "engine/shared_memory.h"
#include "platform/kernel.h"
#include "platform/qt/screens.h"
#include "tests/ui/window_view_support.h"
#include "windows/window/mini_overlay.h"
#include "windows/window/user_window_core.h"
#include "widgets/dialog_look.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "widgets/readout_text.h"
#include "widgets/theme.h"

namespace {

using svtest::WindowOnDemandTest;
using svtest::WindowViewTest;

QString iconPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/sonvari.ico"); }

bool bluish(const QColor& c) { return c.blue() - c.red() > 60 && c.blue() > 150; }

TEST(ProgramIcon, TheIconFileHoldsEverySizeSharpAtTheSmallest) {
    svtest::ensureQtApp();
    QImageReader reader(iconPath());
    ASSERT_TRUE(reader.canRead()) << iconPath().toStdString();
    std::set<int> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << i;
        EXPECT_EQ(image.width(), image.height());
        sizes.insert(image.width());
        const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
        EXPECT_EQ(middle.alpha(), 255) << image.width();  // the disc (and its middle bar) is opaque
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << image.width();  // outside the disc
        if (image.width() == 16) {
            // Whole-pixel bars: the middle bar (columns 7, 8) white, the gaps beside it blue.
            EXPECT_GT(image.pixelColor(7, 8).red(), 220);
            EXPECT_GT(image.pixelColor(8, 8).red(), 220);
            EXPECT_TRUE(bluish(image.pixelColor(6, 8)));
            EXPECT_TRUE(bluish(image.pixelColor(9, 8)));
        }
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
}

TEST_F(WindowViewTest, TrayWindowAndHeaderShowTheMark) {
    const std::string icon = lastTrayEvent("icon");
    EXPECT_EQ(icon.rfind("custom|", 0), 0u) << icon;
    EXPECT_NE(icon.find("16x16"), std::string::npos) << icon;
    EXPECT_NE(icon.find("256x256"), std::string::npos) << icon;
    window->enableButton->setChecked(false);  // bypassed: faded, still there
    EXPECT_EQ(lastTrayEvent("icon").rfind("custom|", 0), 0u);
    window->enableButton->setChecked(true);

    EXPECT_FALSE(window->windowIcon().isNull());
    auto* logo = window->findChild<QLabel*>(QStringLiteral("svLogo"));
    ASSERT_NE(logo, nullptr);
    const QImage picture = svtest::paintWidget(*window);
    const QPoint centre = logo->mapTo(window.get(), logo->rect().center());
    // A little off the middle bar: the blue disc.
    EXPECT_TRUE(bluish(picture.pixelColor(centre + QPoint(-6, -6)))) << picture.pixelColor(centre).name().toStdString();
}

TEST_F(WindowViewTest, HeaderGapsAreTheRowsOwn) {
    // Menu button (24) at the 18 px margin, 2 px, the 22 px logo, 7 px, title.
    auto* logo = window->findChild<QLabel*>(QStringLiteral("svLogo"));
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->mapTo(window.get(), QPoint()).x(), 44);
    const QImage picture = svtest::paintWidget(*window);
    int firstText = -1;
    for (int x = 67; x < 120 && firstText < 0; ++x)
        for (int y = 20; y < 40; ++y)
            if (svtest::near(picture.pixelColor(x, y), ThemeColors::text, 60)) {
                firstText = x;
                break;
            }
    EXPECT_GE(firstText, 73);
    EXPECT_LE(firstText, 76);
    // The right end: close (26) at the margin, 4 px, minimise (26), 4 px, mini (24).
    auto* mini = window->findChild<QWidget*>(QStringLiteral("svMini"));
    ASSERT_NE(mini, nullptr);
    EXPECT_EQ(mini->mapTo(window.get(), QPoint()).x(), 380 - 18 - 26 - 4 - 26 - 4 - 24);
}

// The ring holder's picture with its lines; the track stands alone.
QImage ringPicture(UserWindow& window) {
    window.ring->setAnimValue(0.0f);
    return svtest::paintWidget(*window.ring->parentWidget());
}

// Pixels of the track and the ring just inside it that differ between two pictures.
int trackPixelsChanged(const QImage& a, const QImage& b, const LufsRing& ring) {
    const double s = std::min(ring.width(), ring.height());
    const double w = s * 0.06, outer = (s - 4.4 * w) / 2 + w / 2 + 1, inner = outer - w - 4;
    int changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const double r = std::hypot(x + 0.5 - ring.width() / 2.0, y + 0.5 - ring.height() / 2.0);
            if (r >= inner && r <= outer && !svtest::near(a.pixelColor(x, y), b.pixelColor(x, y), 8)) ++changed;
        }
    return changed;
}

TEST_F(WindowViewTest, RingLinesStayInsideTheTrackInBothLanguages) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    for (QLabel* line : {window->ringValueLabel, window->ringLufsLabel, window->ringCaptionLabel}) line->clear();
    const QImage empty = ringPicture(*window);

    const char* s22n = "color:#8b949e;font-size:22px;font-weight:700;letter-spacing:-0.5px;background:transparent;";
    const char* s22 = "color:#8b949e;font-size:22px;font-weight:700;background:transparent;";
    const char* s14 = "color:#8b949e;font-size:14px;font-weight:700;background:transparent;letter-spacing:0.5px;";
    for (const i18n_main::Strings& t : {i18n_main::englishStrings(), i18n_main::germanStrings()}) {
        const struct {
            QString text;
            const char* style;
        } lines[] = {{t.statusSwitchedOff, s22n}, {t.statusSilence, s22n}, {t.statusSilence, s22},
                     {QStringLiteral("-16.0 dB"), s22n}, {QStringLiteral("+12.0 dB"), s22},
                     {t.statusCalibrating, s14}, {t.statusSwitchedOff, s14}, {t.adoptKept, s14},
                     {t.adoptWaiting, s14}, {t.statusOptimal, s22}};
        for (const auto& line : lines) {
            setRingLine(window->ringValueLabel, line.text, QString::fromLatin1(line.style), window->ring);
            const QImage picture = ringPicture(*window);
            EXPECT_EQ(trackPixelsChanged(empty, picture, *window->ring), 0)
                << line.text.toStdString() << " " << window->ringValueLabel->styleSheet().toStdString();
        }
    }
    // A text that fits keeps the size it was given.
    setRingLine(window->ringValueLabel, QStringLiteral("Silence"), QString::fromLatin1(s22n), window->ring);
    EXPECT_TRUE(window->ringValueLabel->styleSheet().contains(QStringLiteral("font-size:22px")));
    setRingLine(window->ringValueLabel, QStringLiteral("Switched off"), QString::fromLatin1(s22n), window->ring);
    EXPECT_FALSE(window->ringValueLabel->styleSheet().contains(QStringLiteral("font-size:22px")));
}

// The sizes found for the texts are reused only while the ring stays as it was.
TEST_F(WindowViewTest, RingLinesAreFittedAgainWhenTheRingChangesSize) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QString s22n = QStringLiteral("color:#8b949e;font-size:22px;font-weight:700;letter-spacing:-0.5px;background:transparent;");
    QLabel* label = window->ringValueLabel;
    const auto px = [&](const QString& text) {
        setRingLine(label, text, s22n, window->ring);
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("font-size:(\\d+)px")).match(label->styleSheet());
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    const QString fits = QStringLiteral("Silence"), wide = QStringLiteral("Switched off");
    ASSERT_EQ(px(fits), 22);
    const int widePx = px(wide);
    ASSERT_LT(widePx, 22);
    EXPECT_EQ(px(fits), 22);
    EXPECT_EQ(px(wide), widePx) << "the same text, the same ring";

    const QRect full = window->ring->QWidget::geometry();
    QRect smaller(QPoint(), full.size() * 3 / 4);
    smaller.moveCenter(full.center());
    window->ring->setGeometry(smaller);
    px(fits);
    EXPECT_LT(px(wide), widePx) << "a smaller ring has less room";
    window->ring->setGeometry(full);
    EXPECT_EQ(px(fits), 22);
    EXPECT_EQ(px(wide), widePx);
}

TEST(Readouts, NeverShowMinusZero) {
    const struct {
        float value;
        const char* plain;
        const char* withSign;
    } cases[] = {{-0.04f, "0.0", "+0.0"}, {0.0f, "0.0", "+0.0"}, {-0.0f, "0.0", "+0.0"},
                 {0.04f, "0.0", "+0.0"},  {-0.06f, "-0.1", "-0.1"}, {1.26f, "1.3", "+1.3"},
                 {-16.0f, "-16.0", "-16.0"}};
    for (const auto& c : cases) {
        EXPECT_EQ(oneDecimal(c.value), QLatin1String(c.plain)) << c.value;
        EXPECT_EQ(signedOneDecimal(c.value), QLatin1String(c.withSign)) << c.value;
    }
    EXPECT_EQ(windowcore::engineGainReadout(-0.04f, true, false).text, QStringLiteral("+0.0 dB"));
    EXPECT_EQ(windowcore::objectLoudnessLine(-0.04f, -18.0f).text, QStringLiteral("0.0 LUFS"));
}

class ObjectReadings : public WindowOnDemandTest {
protected:
    SharedMemory::Layout* block() { return window->sharedMemory ? window->sharedMemory->view() : nullptr; }
    void publish(int ready, float lufs, float gain, float target) {
        block()->serviceReady = ready;
        block()->meter.lufs = lufs;
        block()->meter.gain = gain;
        block()->meter.target = target;
        InterlockedIncrement(window->sharedMemory->updateCounterWord());
    }
};

TEST_F(ObjectReadings, GraphAndPillMoveWithTheObject) {
    UserWindow& w = open();
    ASSERT_NE(block(), nullptr);
    w.viewStack->setCurrentIndex(1);
    w.show();
    w.enterMiniMode();
    ASSERT_TRUE(w.miniOverlay && w.miniOverlay->isVisible());

    for (int i = 0; i < 30; ++i) {
        publish(1, -24.0f + 0.2f * float(i), -3.0f, -16.0f);
        ticks(1);
    }
    EXPECT_EQ(w.levelGraph->liveInput.size(), 30);
    EXPECT_FLOAT_EQ(w.levelGraph->liveTarget, -16.0f);
    EXPECT_FLOAT_EQ(w.miniOverlay->gainDb(), -3.0f);
    EXPECT_TRUE(w.miniOverlay->active());

    // The pill: a green dot for a cut, a reading in place of the dash.
    const QImage pill = svtest::paintWidget(*w.miniOverlay);
    EXPECT_TRUE(svtest::near(pill.pixelColor(13, 16), QColor(0x3fb950), 20));
    EXPECT_TRUE(svtest::anyNear(pill, QRect(30, 8, 50, 16), ThemeColors::text, 30));
    // The graph: the after-processing curve in its green.
    w.bringToFront();
    const QImage graph = svtest::paintWidget(*w.levelGraph);
    EXPECT_TRUE(svtest::anyNear(graph, QRect(200, 30, 140, 130), QColor(63, 217, 96), 10));

    w.enterMiniMode();
    w.enableButton->setChecked(false);
    publish(1, -20.0f, 0.0f, -16.0f);
    ticks(1);
    EXPECT_FALSE(w.miniOverlay->active());  // switched off: the dash and the grey dot
    w.enableButton->setChecked(true);
    publish(0, -20.0f, -5.0f, -16.0f);
    ticks(1);
    EXPECT_FALSE(w.miniOverlay->active());  // the object not ready
}

TEST(DialogPlace, CentredOverTheWindowAndKeptInTheWorkArea) {
    const QRect area(0, 0, 1920, 1040);
    const struct {
        QSize frame;
        QRect over;
        QRect expected;
    } cases[] = {
        {{460, 140}, {770, 206, 380, 668}, {730, 470, 460, 140}},   // over the window's middle
        {{460, 140}, {1700, 800, 380, 668}, {1460, 900, 460, 140}},  // a window half off screen: inside
        {{460, 140}, {-300, -400, 380, 668}, {0, 0, 460, 140}},
        {{460, 140}, {}, {730, 450, 460, 140}},                      // no window: the work area's middle
        {{2400, 140}, {770, 206, 380, 668}, {0, 470, 1920, 140}},    // never wider than the work area
    };
    for (const auto& c : cases) EXPECT_EQ(dialogFrameRect(c.frame, c.over, area), c.expected) << c.over.x();
}

TEST_F(WindowViewTest, MessageBoxesTakeTheDarkLookOverTheWindow) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QRect work = sv::qt::availableGeometry(window->screen());
    window->move(work.right() - 200, work.bottom() - 300);  // partly off the work area
    QMessageBox box(window.get());
    box.setText(QStringLiteral("A question for the user"));
    QPushButton* yes = box.addButton(QStringLiteral("Yes"), QMessageBox::AcceptRole);
    box.show();
    EXPECT_EQ(box.palette().color(QPalette::Window), ThemeColors::surface);
    EXPECT_EQ(box.palette().color(QPalette::WindowText), ThemeColors::text);
    EXPECT_EQ(yes->palette().color(QPalette::Button), QColor(0x21262d));
    EXPECT_TRUE(work.contains(box.frameGeometry())) << box.frameGeometry().x() << "," << box.frameGeometry().y();
    QImage picture(box.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::white);
    box.render(&picture);  // with the window's background, as the screen shows it
    EXPECT_TRUE(svtest::near(picture.pixelColor(2, 2), ThemeColors::surface, 4));
    box.close();
}

TEST_F(WindowViewTest, InstallButtonLooksOffWhileAnInstallRuns) {
    QPushButton* button = window->installCableButton;
    button->parentWidget()->show();
    button->resize(344, 38);
    const QPoint edge(button->width() / 2, 0);  // the top border's middle
    const QImage on = svtest::paintWidget(*button);
    button->setEnabled(false);
    const QImage off = svtest::paintWidget(*button);
    EXPECT_TRUE(svtest::near(on.pixelColor(edge), ThemeColors::accent, 30)) << on.pixelColor(edge).name().toStdString();
    EXPECT_TRUE(svtest::near(off.pixelColor(edge), QColor(0x1a3a44), 30)) << off.pixelColor(edge).name().toStdString();
    // The caption goes from the light text colour to the quiet teal.
    EXPECT_TRUE(svtest::anyNear(on, QRect(100, 10, 150, 18), ThemeColors::text, 30));
    EXPECT_FALSE(svtest::anyNear(off, QRect(100, 10, 150, 18), ThemeColors::text, 30));
}

}  // namespace
