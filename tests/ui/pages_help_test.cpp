// The help page: one answer open at a time, the links under the answers, the
// answer text's own line layout, and the page's state when it opens.
#include <gtest/gtest.h>

#include <QFrame>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest/QTest>
#include <cmath>

#include "platform/shell.h"
#include "tests/ui/pages_support.h"
#include "windows/pages/help_page.h"
#include "widgets/theme.h"

namespace {

// Each test gets a fresh HelpPage whose log feeds the base fixture's listener, so `lines` holds
// only what that test's own actions logged; 340 by 900 gives the ten items room to lay out.
class HelpPageTest : public svtest::PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        page = std::make_unique<HelpPage>();
        page->log = listen();
        page->resize(340, 900);
    }
    // The page is destroyed before the base fixture tears down; after the scroll test has released
    // it, this reset has nothing to delete.
    void TearDown() override {
        page.reset();
        PageTest::TearDown();
    }
    // Items are found recursively by the object name each one carries, and the tests index the
    // result as if it follows the questions' order on the page.
    QList<HelpItem*> items() const { return page->findChildren<HelpItem*>(QStringLiteral("helpItem")); }
    // Besides returning the indices of checked rows, each call asserts for every item that its
    // answer box is visible exactly when its row is checked, so comparing indices also checks the
    // answers.
    std::vector<int> openItems() const {
        std::vector<int> open;
        const QList<HelpItem*> all = items();
        for (int i = 0; i < all.size(); ++i)
            if (all[i]->row->isChecked()) {
                open.push_back(i);
                EXPECT_FALSE(all[i]->answerBox->isHidden()) << i;
            } else {
                EXPECT_TRUE(all[i]->answerBox->isHidden()) << i;
            }
        return open;
    }
    // Named lookup under the page, a QPushButton unless another type is given; a missing name
    // yields null, which the callers click at once.
    template <typename T = QPushButton>
    T* child(const char* name) const {
        return page->findChild<T*>(QLatin1String(name));
    }

    std::unique_ptr<HelpPage> page;
};

TEST_F(HelpPageTest, TheQuestionsInTheirOrderWithTheirSeparators) {
    const char* names[] = {"helpTour",          "helpNoSound", "helpDelay",  "helpModes",  "helpAdopt",
                           "helpShortcuts",     "helpNotRegulating", "helpData", "helpReport", "helpVersion"};
    const QList<HelpItem*> all = items();
    ASSERT_EQ(all.size(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(all[i]->row->objectName(), QLatin1String(names[i]));
        EXPECT_TRUE(all[i]->row->text().isEmpty()) << "the row paints its own question";
        // With the button text empty, the accessible name is what still carries the question.
        EXPECT_EQ(all[i]->row->accessibleName(), all[i]->row->question);
        EXPECT_EQ(all[i]->row->height(), 42);
    }
    EXPECT_EQ(all[0]->row->question, QStringLiteral("Where is everything?"));
    EXPECT_TRUE(all[4]->row->question.contains(QStringLiteral("Keep this volume")));
    // Item 4's question comes from a template, and no %1 may survive the substitution.
    EXPECT_FALSE(all[4]->row->question.contains(QStringLiteral("%1")));
    // One subtle line at the top and one at the bottom, one plain line between neighbours.
    int subtle = 0, plain = 0;
    // Only direct children are counted, so frames inside the items are ignored; ten items give
    // nine gaps, hence nine plain lines.
    for (QFrame* line : page->findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly)) {
        subtle += line->styleSheet() == QStringLiteral("background:rgba(255,255,255,0.06);");
        plain += line->styleSheet() == QStringLiteral("background:rgba(255,255,255,0.10);");
    }
    EXPECT_EQ(subtle, 2);
    EXPECT_EQ(plain, 9);
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->itemAt(0)->widget()->styleSheet(), QStringLiteral("background:rgba(255,255,255,0.06);"));
    EXPECT_EQ(layout->itemAt(1)->widget(), all[0]) << "no line before the first item";
}

TEST_F(HelpPageTest, OneAnswerOpensAtATime) {
    page->show();
    const QList<HelpItem*> all = items();
    EXPECT_TRUE(openItems().empty());
    QTest::mouseClick(all[2]->row, Qt::LeftButton);
    EXPECT_EQ(openItems(), std::vector<int>{2});
    QTest::mouseClick(all[7]->row, Qt::LeftButton);
    EXPECT_EQ(openItems(), std::vector<int>{7}) << "opening a second closes the first";
    QTest::mouseClick(all[7]->row, Qt::LeftButton);
    EXPECT_TRUE(openItems().empty()) << "a click on the open one closes it";
}

// Item 4 is opened first so the reset with true has to close it while opening item 0; the empty
// log at the end shows that neither the row click nor either reset writes a line.
TEST_F(HelpPageTest, ResetOnOpeningClosesEveryAnswerOrOpensTheFirst) {
    page->show();
    QTest::mouseClick(items()[4]->row, Qt::LeftButton);
    resetHelpItems(page.get(), true);
    EXPECT_EQ(openItems(), std::vector<int>{0});
    resetHelpItems(page.get(), false);
    EXPECT_TRUE(openItems().empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(HelpPageTest, TheVersionRowShowsTheVersionWhileClosed) {
    // On a new page the row already holds its value text while it is still unchecked.
    EXPECT_EQ(page->versionItem->row->valueText, QStringLiteral("2.6.50"));
    EXPECT_FALSE(page->versionItem->row->isChecked());
}

// Each link must both call its own window callback and log one line, and both lists keep the order
// of the clicks.
TEST_F(HelpPageTest, LinksLogAndCallTheWindow) {
    std::vector<std::string> calls;
    page->onStartTour = [&] { calls.push_back("tour"); };
    page->onOpenShortcuts = [&] { calls.push_back("shortcuts"); };
    page->onReportProblem = [&] { calls.push_back("report"); };
    child("helpTourStart")->click();
    child("helpShortcutsOpen")->click();
    child("helpReportOpen")->click();
    EXPECT_EQ(calls, (std::vector<std::string>{"tour", "shortcuts", "report"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"HELP: tour started from help", "HELP: shortcuts page opened from help",
                                               "HELP: problem report opened from help"}));
    // Each link sits in its item's answer, under the text.
    EXPECT_EQ(child("helpTourStart")->parentWidget(), items()[0]->answerBox);
    EXPECT_EQ(child("helpTourStart")->styleSheet(), mutedLinkButtonStyle());
}

TEST_F(HelpPageTest, ThePrivacyPageOpensThroughTheShellAndIsLoggedAfterwards) {
    // Clearing the records first makes the count noted by the log lambda start at zero, so it
    // shows whether the shell call came before the line.
    sv::host::clearShellRecords();
    std::size_t recordsAtLog = 0;
    page->log = [&](const QString& line) {
        recordsAtLog = sv::host::shellRecords().size();
        lines.push_back(line.toStdString());
    };
    child("helpPrivacyOpen")->click();
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, "https://sonvari.app/datenschutz.html");
    EXPECT_EQ(records[0].outcome, "done");
    EXPECT_EQ(recordsAtLog, 1u) << "the line follows the open";
    EXPECT_EQ(lines, std::vector<std::string>{"HELP: privacy page opened"});
}

// Expected sizes use the same 12 px normal font: lines are lineHeight tall and pitch apart, so n
// lines take ceil((n - 1) * pitch + lineHeight); with a 15 px font, pitch is ceil(21.75) = 22 and
// three lines take 59 px.
TEST_F(HelpPageTest, AnswersWrapWithTheirOwnPitch) {
    QFont f;
    f.setPixelSize(12);
    f.setWeight(QFont::Normal);
    const qreal pitch = std::ceil(1.45 * QFontMetricsF(f).height());
    const qreal lineHeight = QFontMetricsF(f).height();

    HelpAnswerText empty(QString(), 320);
    EXPECT_EQ(empty.size(), QSize(320, 0));
    HelpAnswerText one(QStringLiteral("Short."), 320);
    EXPECT_EQ(one.height(), static_cast<int>(std::ceil(lineHeight)));
    // A word wider than 320 px breaks inside the word.
    HelpAnswerText word(QString(120, QLatin1Char('W')), 320);
    // The line count is recovered by inverting the height formula; the height must then match that
    // formula exactly and the width must stay at the 320 px limit.
    const int lines = static_cast<int>(std::lround((word.height() - lineHeight) / pitch)) + 1;
    EXPECT_GE(lines, 3);
    EXPECT_EQ(word.height(), static_cast<int>(std::ceil((lines - 1) * pitch + lineHeight)));
    EXPECT_EQ(word.width(), 320);
}

TEST_F(HelpPageTest, AnAnswerOpenedNearTheBottomScrollsIntoView) {
    QScrollArea scroll;
    scroll.resize(340, 300);
    scroll.setWidgetResizable(true);
    // release() hands the page over because setWidget makes the 300 px tall scroll area its owner.
    HelpPage* inner = page.release();
    scroll.setWidget(inner);
    scroll.show();
    QCoreApplication::processEvents();
    HelpItem* last = inner->findChildren<HelpItem*>(QStringLiteral("helpItem")).at(8);  // the problem report
    scroll.verticalScrollBar()->setValue(scroll.verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    last->row->click();
    // The check is polled for up to 5 s because the scrolling may happen after the click returns;
    // the item must fit with 8 px to spare below, and its top must not be above the visible area.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // The item's top-left is mapped into the page's coordinates so it can be compared with
            // the scroll bar's value.
            const QRect shown(last->mapTo(inner, QPoint(0, 0)), last->size());
            const int top = scroll.verticalScrollBar()->value();
            return shown.bottom() + 8 <= top + scroll.viewport()->height() && shown.top() >= top;
        }(),
        5000);
}

// A standalone 340 by 42 row is painted closed and then open, and each image is searched in small
// rectangles for the expected colours.
TEST_F(HelpPageTest, RowsPaintTheirChevronAndValue) {
    HelpRow row(QStringLiteral("How does it work?"));
    row.resize(340, 42);
    QImage closed = svtest::paintWidget(row);
    row.setChecked(true);
    QImage open = svtest::paintWidget(row);
    // The chevron near x = w - 9: muted when closed, accent hover when open.
    EXPECT_TRUE(svtest::anyNear(closed, QRect(326, 14, 10, 14), ThemeColors::muted, 30));
    EXPECT_TRUE(svtest::anyNear(open, QRect(322, 16, 14, 10), ThemeColors::accentHover, 30));
    // The same rectangle in the closed image must lack the accent colour, so the colour alone
    // tells the two states apart.
    EXPECT_FALSE(svtest::anyNear(closed, QRect(322, 16, 14, 10), ThemeColors::accentHover, 30));
    // A value sits right-aligned before the chevron, 12 px from the question's room.
    row.valueText = QStringLiteral("2.6.50");
    row.setChecked(false);
    QImage value = svtest::paintWidget(row);
    EXPECT_TRUE(svtest::anyNear(value, QRect(280, 14, 36, 14), ThemeColors::muted, 30));
    // The question's own text colour is expected near the left edge.
    EXPECT_TRUE(svtest::anyNear(value, QRect(0, 12, 40, 18), ThemeColors::text, 40));
}

TEST_F(HelpPageTest, LooksLikeThePanel) {
    page->show();
    // Item 5 is opened before the picture is taken, so the image shows an open answer.
    items()[5]->row->click();
    HelpPage* inner = page.get();
    const QImage image = picture(*inner, QStringLiteral("help"));
    EXPECT_FALSE(image.isNull());
}

}  // namespace
