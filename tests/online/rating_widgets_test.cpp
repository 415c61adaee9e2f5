// The rating's widgets with QTest: the stars (hit testing, mouse, keys,
// hover, focus and what they paint), the rating card (its pages, the
// hand-over, the comment and the notes) and the rate page's view (its looks
// and the status line's order).
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "app/i18n_tables.h"
#include "http_fixture.h"
#include "online/rating_state.h"
#include "online/widgets/rate_page_view.h"
#include "online/widgets/rating_card.h"
#include "online/widgets/rating_stars.h"
#include "qt_app.h"
#include "sv_test.h"
#include "widgets/page_chrome.h"

namespace {

using Sonvari::RatePageView;
using Sonvari::RatingCard;
using Sonvari::RatingStars;

// The widget texts are checked against these two translation tables, so the expectations follow
// whichever language the tables hold.
const i18n_msg::Strings& msg() { return i18n_msg::strings(); }
const i18n_rate::Strings& rate() { return i18n_rate::strings(); }

// The centre of star n (1 to 5) in widget coordinates.
QPoint starPoint(const RatingStars& s, int n) {
    // Cells are kCell wide from x = 0, and the star's centre sits 14.5 px into its cell and 15.5
    // px down, all times the scale; toPoint rounds, so with the 34 px cells the hit test below
    // implies, star 3 at scale 1 is (82.5, 15.5), which becomes (83, 16).
    return QPointF((RatingStars::kCell * (n - 1) + 14.5) * s.scale, 15.5 * s.scale).toPoint();
}

// The image starts fully transparent, so any pixel the widget leaves unpainted keeps alpha 0; the
// paint checks below tell a filled star from an empty one by alpha alone.
QImage render(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The widget on the page panel's background, written to SV_RATING_PICTURES
// (when set) for a look by eye.
void picture(QWidget& w, const QString& name) {
    // Without the variable nothing is rendered or written, so ordinary runs leave the widget
    // alone.
    const QString dir = qEnvironmentVariable("SV_RATING_PICTURES");
    if (dir.isEmpty()) return;
    PageSurface panel;
    // The panel is 36 px wider and 40 px taller, and the widget goes to (18, 20), which leaves an
    // equal margin on each side.
    panel.resize(w.width() + 36, w.height() + 40);
    // Parent, position and visibility are kept so the widget can go back where it was; the
    // fixtures keep using the card or view after a picture.
    QWidget* oldParent = w.parentWidget();
    const QPoint oldPos = w.pos();
    const bool wasVisible = w.isVisible();
    w.setParent(&panel);
    w.move(18, 20);
    panel.show();
    w.show();
    // Lets the show and layout events run, so the panel is painted with its final geometry.
    QCoreApplication::processEvents();
    // Twice the size at a device pixel ratio of 2 gives a sharper picture while render keeps
    // working in logical coordinates.
    QImage image(panel.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::black);
    panel.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    image.save(QDir(dir).filePath(name + QStringLiteral(".png")));
    // The widget must leave the panel before the function returns, because the panel is a stack
    // object that deletes its children; setParent hides a widget, so it is shown again only if it
    // was visible before.
    w.setParent(oldParent);
    w.move(oldPos);
    if (wasVisible) w.show();
}

// Bounds instead of one exact colour: any mostly opaque warm yellow passes, for example (255, 200,
// 40, 255), while a white, blue or faint pixel does not.
bool isGold(QRgb p) { return qAlpha(p) > 200 && qRed(p) > 180 && qGreen(p) > 120 && qBlue(p) < 120; }

class RatingWidgetsTest : public svtest::HostRootTest {
protected:
    // The application object has to exist before anything builds a widget, so it is ensured before
    // the base set-up runs.
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
    }
};

// ---- stars ----

TEST_F(RatingWidgetsTest, StarsHitTestAndSizeFollowTheScale) {
    RatingStars stars;
    // At scale 1 the row is 164 × 28.
    EXPECT_EQ(stars.sizeHint(), QSize(164, 28));
    struct Case {
        QPointF at;
        int star;
    };
    // The cells are 34 px wide and include their left and top edges: 33.9 is still star 1 and 34
    // is already star 2. Points on or past the right or bottom edge, or at negative coordinates,
    // hit no star and give 0.
    const Case plain[] = {{{0, 0}, 1},   {{33.9, 10}, 1}, {{34, 10}, 2}, {{163, 27}, 5},
                          {{164, 10}, 0}, {{10, -1}, 0},  {{-0.5, 5}, 0}, {{10, 28}, 0}};
    for (const Case& c : plain) EXPECT_EQ(stars.hitTest(c.at), c.star) << c.at.x() << "," << c.at.y();

    // Sizes scale and round up: 164 × 1.35 = 221.4 gives 222, and 28 × 1.35 = 37.8 gives 38. The
    // minimum hint matches, so a layout cannot squeeze the row.
    stars.scale = 1.35;
    EXPECT_EQ(stars.sizeHint(), QSize(222, 38));
    EXPECT_EQ(stars.minimumSizeHint(), QSize(222, 38));
    // The first cell now ends at 34 × 1.35 = 45.9, so x = 46 is already star 2.
    EXPECT_EQ(stars.hitTest({46, 10}), 2);
    EXPECT_EQ(stars.hitTest({221, 37}), 5);
    EXPECT_EQ(stars.hitTest({222, 10}), 0);
}

TEST_F(RatingWidgetsTest, StarsChooseByMouseAgainAndAgain) {
    // Clicking the same star twice reports it twice, so onChosen does not skip repeats. The right
    // button chooses nothing, and clicks never count as keyboard focus.
    RatingStars stars;
    std::vector<int> chosen;
    stars.onChosen = [&](int n) { chosen.push_back(n); };
    stars.show();
    QTest::mouseClick(&stars, Qt::LeftButton, {}, starPoint(stars, 3));
    QTest::mouseClick(&stars, Qt::LeftButton, {}, starPoint(stars, 3));
    QTest::mouseClick(&stars, Qt::RightButton, {}, starPoint(stars, 5));
    EXPECT_EQ(chosen, (std::vector<int>{3, 3}));
    EXPECT_EQ(stars.value, 3);
    EXPECT_FALSE(stars.keyboardFocus);
}

TEST_F(RatingWidgetsTest, StarsFollowTheKeys) {
    struct Case {
        int from;
        Qt::Key key;
        int to;
        bool callback;
    };
    // Digits jump straight to their star. Home and End go to 1 and 5, Left and Down step back,
    // Right and Up step forward, and from 0 both directions land on 1. A key that leaves the value
    // unchanged (a step at either end, or the digit already chosen) makes no callback. Letters and
    // digits outside 1 to 5 are ignored.
    const Case cases[] = {
        {0, Qt::Key_4, 4, true},     {2, Qt::Key_Home, 1, true},  {2, Qt::Key_End, 5, true},
        {3, Qt::Key_Left, 2, true},  {3, Qt::Key_Down, 2, true},  {3, Qt::Key_Right, 4, true},
        {3, Qt::Key_Up, 4, true},    {0, Qt::Key_Left, 1, true},  {0, Qt::Key_Right, 1, true},
        {5, Qt::Key_Right, 5, false}, {1, Qt::Key_Left, 1, false}, {4, Qt::Key_4, 4, false},
        {2, Qt::Key_A, 2, false},    {2, Qt::Key_6, 2, false},
    };
    for (const Case& c : cases) {
        // Each case starts with a fresh widget, so value, callback count and keyboard focus never
        // carry over from the case before.
        RatingStars stars;
        stars.value = c.from;
        int calls = 0;
        stars.onChosen = [&](int) { ++calls; };
        QTest::keyClick(&stars, c.key);
        EXPECT_EQ(stars.value, c.to) << c.from << " key " << c.key;
        EXPECT_EQ(calls, c.callback ? 1 : 0) << c.from << " key " << c.key;
        // Every key the stars handle switches keyboardFocus on, even one that changes nothing;
        // only the ignored keys leave it off.
        EXPECT_EQ(stars.keyboardFocus, c.key != Qt::Key_A && c.key != Qt::Key_6) << c.key;
    }
}

TEST_F(RatingWidgetsTest, StarsPreviewTheHoveredCountAndGoBack) {
    RatingStars stars;
    // The hovered count fills %1 in the tooltip: hovering star 4 gives "4 of 5".
    stars.tooltipFormat = QStringLiteral("%1 of 5");
    stars.show();
    stars.value = 2;
    // The shown value starts equal to the chosen 2, so the animation after the hover goes from 2
    // to 4.
    stars.setDisplayValue(2, false);
    QTest::mouseMove(&stars, starPoint(stars, 4));
    EXPECT_EQ(stars.hover, 4);
    EXPECT_EQ(stars.toolTip(), QStringLiteral("4 of 5"));
    // The shown value animates toward the hovered count, so the test waits up to 2 s for it to
    // settle before reading 4.
    ASSERT_TRUE(svtest::waitForQt([&] { return !stars.animating(); }, 2000));
    EXPECT_DOUBLE_EQ(stars.displayValue, 4.0);

    // Stars 3 and 4 of the preview are lighter than the chosen ones.
    const QImage preview = render(stars);
    // Chosen stars are drawn nearly opaque, above alpha 240. The stars that are only previewed
    // come out between 170 and 210.
    EXPECT_GT(qAlpha(preview.pixel(starPoint(stars, 1))), 240);
    const int light = qAlpha(preview.pixel(starPoint(stars, 3)));
    EXPECT_GT(light, 170);
    EXPECT_LT(light, 210);

    // Sent straight to the widget: the leave event clears the hover and the tooltip, and the shown
    // value animates back to the chosen 2.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&stars, &leave);
    EXPECT_EQ(stars.hover, 0);
    EXPECT_TRUE(stars.toolTip().isEmpty());
    ASSERT_TRUE(svtest::waitForQt([&] { return !stars.animating(); }, 2000));
    EXPECT_DOUBLE_EQ(stars.displayValue, 2.0);
}

TEST_F(RatingWidgetsTest, StarsPaintAPartialFillAndFadeWhenDisabled) {
    RatingStars stars;
    // Set directly without animation, so a single render shows half of the third star filled.
    stars.displayValue = 2.5;
    const QImage image = render(stars);
    EXPECT_TRUE(isGold(image.pixel(14, 15)));  // first star full
    EXPECT_TRUE(isGold(image.pixel(48, 15)));  // second star full
    EXPECT_TRUE(isGold(image.pixel(79, 15)));  // third star left of x = 68 + 14
    EXPECT_EQ(qAlpha(image.pixel(86, 15)), 0); // its right part stays empty inside the outline
    EXPECT_EQ(qAlpha(image.pixel(150, 15)), 0);
    EXPECT_GT(qAlpha(image.pixel(150, 4)), 0);  // an empty star's outline near its top point

    stars.setEnabled(false);
    // Disabled stars keep their colour at roughly 40 to 50 percent of full alpha.
    const int faded = qAlpha(render(stars).pixel(14, 15));
    EXPECT_GT(faded, 100);
    EXPECT_LT(faded, 130);
}

TEST_F(RatingWidgetsTest, StarsShowTheFocusRingOnlyForKeyboardFocus) {
    // A second focusable widget and an active window are needed, because setFocus only delivers
    // focus events inside the active window. The button takes focus first, so the stars then
    // really receive it.
    QWidget host;
    auto* before = new QPushButton(QStringLiteral("before"), &host);
    auto* stars = new RatingStars(&host);
    stars->move(0, 40);
    host.resize(200, 100);
    host.show();
    QApplication::setActiveWindow(&host);
    before->setFocus(Qt::OtherFocusReason);
    stars->value = 3;
    stars->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(stars->keyboardFocus);
    // The ring sits on the chosen star: its left edge at x = 68.5.
    const QImage ring = render(*stars);
    EXPECT_GT(qBlue(ring.pixel(68, 20)), 200);
    // Focus is cleared first so the mouse-reason call is a new focus-in that resets the flag.
    stars->clearFocus();
    stars->setFocus(Qt::MouseFocusReason);
    EXPECT_FALSE(stars->keyboardFocus);
}

// ---- the rating card ----

class RatingCardTest : public RatingWidgetsTest {
protected:
    void SetUp() override {
        RatingWidgetsTest::SetUp();
        // The card gets a 344 px width, not embedded, and every callback below only records what
        // reached the outside, in order.
        card = std::make_unique<RatingCard>(nullptr, 344, false);
        card->onRate = [this](int n) { rated.push_back(n); };
        card->onComment = [this](const QString& c) { comments << c; };
        card->onLater = [this] { actions << QStringLiteral("later"); };
        card->onNever = [this] { actions << QStringLiteral("never"); };
        card->onRetryStore = [this] { actions << QStringLiteral("store"); };
        card->onReportProblem = [this] { actions << QStringLiteral("report"); };
        card->onDelete = [this] { actions << QStringLiteral("delete"); };
        card->show();
    }
    void TearDown() override {
        // The card goes away before the base tear-down, so no widget outlives the host set-up.
        card.reset();
        RatingWidgetsTest::TearDown();
    }
    // Sets the text directly rather than typing it; setPlainText still emits textChanged, so the
    // limit and the counter react just as they would to typing.
    void typeComment(const QString& text) { card->commentBox->setPlainText(text); }

    std::unique_ptr<RatingCard> card;
    std::vector<int> rated;
    QStringList comments;
    QStringList actions;
};

TEST_F(RatingCardTest, IsAtLeast200WideAndStartsWithTheQuestion) {
    // The width is clamped to at least 200, and 36 px of it go to padding, leaving 164 inside. An
    // embedded card uses the width it is given as its inner width, 300.
    RatingCard narrow(nullptr, 150, false);
    EXPECT_EQ(narrow.width(), 200);
    EXPECT_EQ(narrow.innerWidth, 164);
    RatingCard embedded(nullptr, 300, true);
    EXPECT_EQ(embedded.innerWidth, 300);

    EXPECT_EQ(card->objectName(), QStringLiteral("svCard"));
    EXPECT_EQ(card->questionLabel->text(), msg().rateQuestion);
    // Plain text, so a translated question is never read as rich text.
    EXPECT_EQ(card->questionLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(card->statusLabel->text(), msg().rateStarsHint);
    EXPECT_TRUE(card->inputPage->isVisible());
    EXPECT_FALSE(card->thanksPage->isVisible());
    EXPECT_EQ(card->inputStars->accessibleName(), msg().rateStarsOf.arg(0));
    EXPECT_EQ(card->inputStars->tooltipFormat, Sonvari::starsTooltipFormat());
    // The card's height follows its content, so after each change the height equals the size hint.
    EXPECT_EQ(card->height(), card->sizeHint().height());
    picture(*card, QStringLiteral("card_question"));
}

TEST_F(RatingCardTest, HandsOverAfter400MsByMouseAnd1200MsByKeyboard) {
    // A mouse choice only starts the hand-over: the status changes and a 400 ms timer runs, but
    // onRate has not fired yet.
    QTest::mouseClick(card->inputStars, Qt::LeftButton, {}, starPoint(*card->inputStars, 3));
    EXPECT_EQ(card->statusLabel->text(), msg().rateHandingOver);
    EXPECT_EQ(card->inputStars->accessibleName(), msg().rateStarsOf.arg(3));
    EXPECT_TRUE(card->handOverTimer->isActive());
    EXPECT_EQ(card->handOverTimer->interval(), 400);
    EXPECT_TRUE(rated.empty());
    // The star animation ends within 300 ms, inside the 400 ms hand-over, so the picture shows
    // settled stars.
    EXPECT_TRUE(svtest::waitForQt([&] { return !card->inputStars->animating(); }, 300));
    picture(*card, QStringLiteral("card_handing_over"));
    ASSERT_TRUE(svtest::waitForQt([&] { return !rated.empty(); }, 3000));
    EXPECT_EQ(rated, std::vector<int>{3});

    // The card took the first choice, so a second one starts a new hand-over. Chosen by keyboard,
    // it waits 1200 ms instead of 400.
    card->inputStars->setFocus(Qt::TabFocusReason);
    QTest::keyClick(card->inputStars, Qt::Key_5);
    EXPECT_TRUE(card->lastInputKeyboard);
    EXPECT_EQ(card->handOverTimer->interval(), 1200);
}

TEST_F(RatingCardTest, LaterDuringTheHandOverStopsIt) {
    QTest::mouseClick(card->inputStars, Qt::LeftButton, {}, starPoint(*card->inputStars, 2));
    // Later cancels the pending hand-over and restores the hint before reporting the action.
    QTest::mouseClick(card->laterButton, Qt::LeftButton);
    EXPECT_FALSE(card->handOverTimer->isActive());
    EXPECT_EQ(card->statusLabel->text(), msg().rateStarsHint);
    EXPECT_EQ(actions, QStringList{QStringLiteral("later")});
    QTest::mouseClick(card->neverButton, Qt::LeftButton);
    EXPECT_EQ(actions.last(), QStringLiteral("never"));
    // The predicate is never true, so this waits the full 500 ms, past the 400 ms the hand-over
    // would have needed, to show no rating still arrives.
    svtest::waitForQt([] { return false; }, 500);
    EXPECT_TRUE(rated.empty());
}

TEST_F(RatingCardTest, TheThanksPageShowsTheNotesThatApply) {
    struct Case {
        const char* what;
        bool notStore;
        bool protocol;
        bool storeFailed;
        bool storeOnlyNote;
        bool browserNote;
        bool storeRow;
    };
    // A rating through the web site gets the store-only note. A missing store protocol gets the
    // browser note. A store that did not open gets the browser note plus the row with the store
    // button.
    const Case cases[] = {
        {"from the store, app there", false, true, false, false, false, false},
        {"from the web site", true, true, false, true, false, false},
        {"no store app", false, false, false, false, true, false},
        {"the store did not open", false, true, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh card per case, because showRated and setStoreFailed change its state for good.
        RatingCard thanks(nullptr, 344, false);
        thanks.show();
        // The failure is marked before showRated, so the notes appear when the page does.
        if (c.storeFailed) thanks.setStoreFailed(true);
        thanks.showRated(4, c.notStore, c.protocol);
        EXPECT_EQ(thanks.questionLabel->text(), msg().rateThanksRating);
        EXPECT_FALSE(thanks.inputPage->isVisible());
        EXPECT_TRUE(thanks.thanksPage->isVisible());
        // The thanks page repeats the rating on separate display stars, already settled at 4 and
        // not animating toward it.
        EXPECT_EQ(thanks.displayStars->value, 4);
        EXPECT_DOUBLE_EQ(thanks.displayStars->displayValue, 4.0);
        EXPECT_EQ(thanks.displayStars->accessibleName(), msg().rateStarsOf.arg(4));
        EXPECT_EQ(thanks.noteStoreOnly->isVisible(), c.storeOnlyNote);
        EXPECT_EQ(thanks.noteStoreWeb->isVisible(), c.browserNote);
        EXPECT_EQ(thanks.storeRow->isVisible(), c.storeRow);
        EXPECT_EQ(thanks.height(), thanks.sizeHint().height());
        if (c.storeFailed) picture(thanks, QStringLiteral("card_thanks_store_failed"));
    }
}

TEST_F(RatingCardTest, TheCommentIsCutCountedAndSubmittedTrimmed) {
    card->showRated(5, false, true);
    picture(*card, QStringLiteral("card_thanks"));
    // A comment made only of spaces cannot be submitted.
    typeComment(QStringLiteral("   "));
    EXPECT_FALSE(card->submitButton->isEnabled());
    // 520 characters are cut to the 500 limit, and the counter shows the cut length against the
    // limit.
    typeComment(QString(520, QLatin1Char('x')));
    EXPECT_EQ(card->commentBox->toPlainText().size(), 500);
    EXPECT_EQ(card->counterLabel->text(), QStringLiteral("500 / 500"));

    typeComment(QStringLiteral("  Clear voices at night \n"));
    ASSERT_TRUE(card->submitButton->isEnabled());
    // The text is trimmed at both ends, trailing newline included, before it reaches onComment.
    QTest::mouseClick(card->submitButton, Qt::LeftButton);
    EXPECT_EQ(comments, QStringList{QStringLiteral("Clear voices at night")});
}

TEST_F(RatingCardTest, ADeferredCommentStaysReadOnlyWithTheNoteUntilItEnds) {
    card->showRated(3, false, true);
    typeComment(QStringLiteral("Waiting words"));
    const int before = card->height();
    // While the comment waits for a later send, the box is read-only but stays enabled, the text
    // stays, submit is off, and the pending note makes the card taller.
    card->setCommentBuffered();
    EXPECT_TRUE(card->commentBox->isReadOnly());
    EXPECT_TRUE(card->commentBox->isEnabled());
    EXPECT_EQ(card->commentBox->toPlainText(), QStringLiteral("Waiting words"));
    EXPECT_FALSE(card->submitButton->isEnabled());
    EXPECT_TRUE(card->notePending->isVisible());
    EXPECT_GT(card->height(), before);
    // Even a click on the disabled button sends nothing.
    QTest::mouseClick(card->submitButton, Qt::LeftButton);
    EXPECT_TRUE(comments.isEmpty());
    picture(*card, QStringLiteral("card_comment_waiting"));

    // This finish keeps the comment waiting with its note still visible; only commentGivenUp or a
    // finished send ends that state.
    card->commentFinished(false, true);
    EXPECT_TRUE(card->commentBuffered);
    EXPECT_TRUE(card->notePending->isVisible());
    // Given up without reaching the service: the words are the user's again.
    card->commentGivenUp();
    EXPECT_FALSE(card->commentBuffered);
    EXPECT_FALSE(card->commentDone);
    EXPECT_FALSE(card->commentBox->isReadOnly());
    EXPECT_EQ(card->commentBox->toPlainText(), QStringLiteral("Waiting words"));
    EXPECT_TRUE(card->submitButton->isEnabled());
    EXPECT_NE(card->commentPrompt->text(), msg().rateGotIt);
    EXPECT_FALSE(card->notePending->isVisible());
    card->setCommentBuffered();
    // A finished send replaces the box and button with the thanks prompt, hides the note, and the
    // card shrinks back to its size hint.
    card->commentFinished(true, false);
    EXPECT_TRUE(card->commentDone);
    EXPECT_EQ(card->commentPrompt->text(), msg().rateGotIt);
    EXPECT_FALSE(card->commentBox->isVisible());
    EXPECT_FALSE(card->submitButton->isVisible());
    EXPECT_FALSE(card->notePending->isVisible());
    EXPECT_EQ(card->height(), card->sizeHint().height());
    picture(*card, QStringLiteral("card_comment_done"));
}

TEST_F(RatingCardTest, ADeletionOnItsWayDisablesEverything) {
    // Store failed after a rating makes the store row with its button visible, so every control in
    // the list exists on screen.
    card->showRated(2, false, false);
    card->setStoreFailed(true);
    card->setBusy(true);
    for (QWidget* w : std::initializer_list<QWidget*>{card->inputStars, card->laterButton, card->neverButton,
                                                       card->storeButton, card->reportButton, card->deleteButton})
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    EXPECT_FALSE(card->commentBox->isEnabled());
    // Even a click that gets through does nothing.
    emit card->deleteButton->clicked();
    emit card->reportButton->clicked();
    EXPECT_TRUE(actions.isEmpty());

    card->setBusy(false);
    EXPECT_TRUE(card->deleteButton->isEnabled());
    EXPECT_TRUE(card->commentBox->isEnabled());
    // Once the card is no longer busy, each button reports its own action, in the order clicked.
    for (QPushButton* b : {card->reportButton, card->storeButton, card->deleteButton}) QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(actions, (QStringList{QStringLiteral("report"), QStringLiteral("store"), QStringLiteral("delete")}));
}

TEST_F(RatingCardTest, LongButtonTextsBreakOntoTwoBalancedLines) {
    QFont font;
    font.setPixelSize(12);
    font.setWeight(QFont::Bold);
    const QFontMetrics m(font);
    const QString german = QStringLiteral("Im Microsoft Store bewerten");
    // The limit is half the narrowest inner width less the 8 px gap, minus 32 px of button
    // padding: (164 − 8) / 2 − 32 = 46 px.
    const QString broken = Sonvari::balanceTwoLines(german, m, (164 - 8) / 2 - 32);
    ASSERT_EQ(broken.count(QLatin1Char('\n')), 1);
    // The break that makes the longer line shortest.
    const QStringList lines = broken.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.join(QLatin1Char(' ')), german);
    const int longest = std::max(m.horizontalAdvance(lines[0]), m.horizontalAdvance(lines[1]));
    // Each space is a possible break. The chosen break's longer line must be no longer than the
    // longer line of any other break.
    for (qsizetype i = 1; i < german.size() - 1; ++i) {
        if (german[i] != QLatin1Char(' ')) continue;
        EXPECT_LE(longest, std::max(m.horizontalAdvance(german.left(i)), m.horizontalAdvance(german.mid(i + 1))));
    }
    // Text that fits stays on one line, and a text with no space stays unbroken even when it is
    // too wide.
    EXPECT_EQ(Sonvari::balanceTwoLines(QStringLiteral("Submit"), m, 200), QStringLiteral("Submit"));
    EXPECT_EQ(Sonvari::balanceTwoLines(QStringLiteral("Unbreakablewordhere"), m, 10), QStringLiteral("Unbreakablewordhere"));
    // The card's store button breaks its label only when the label is wider than the button less
    // its 32 px padding.
    EXPECT_EQ(card->storeButton->text().count(QLatin1Char('\n')),
              m.horizontalAdvance(msg().rateOnStore) > card->storeButton->width() - 32 ? 1 : 0);
    // Submit takes half the inner width, less the 8 px gap.
    EXPECT_EQ(card->submitButton->width(), (card->innerWidth - 8) / 2);
}

// ---- the rate page's view ----

class RatePageViewTest : public RatingWidgetsTest {
protected:
    void SetUp() override {
        RatingWidgetsTest::SetUp();
        view = std::make_unique<RatePageView>();
        // The view gets a fixed 344 px width; onRate and onRetryStore are recorded for the checks.
        view->setFixedWidth(344);
        view->onRate = [this](int n) { rated.push_back(n); };
        view->onRetryStore = [this] { ++storeRetries; };
        view->show();
    }
    void TearDown() override {
        view.reset();
        RatingWidgetsTest::TearDown();
    }
    void storeStars(int n) {
        // Writes a finished rating with n stars into the rating settings, as a previous session
        // would have left it.
        QSettings s = Sonvari::ratingSettings();
        s.setValue(Sonvari::RatingKeys::status, QStringLiteral("done"));
        s.setValue(Sonvari::RatingKeys::stars, n);
    }
    std::unique_ptr<RatePageView> view;
    std::vector<int> rated;
    int storeRetries = 0;
};

TEST_F(RatePageViewTest, UnratedItAsksAndHandsOver) {
    EXPECT_EQ(view->objectName(), QStringLiteral("svRateView"));
    EXPECT_EQ(view->stars->objectName(), QStringLiteral("svRateStars"));
    // 222 × 38 is the stars' size hint at scale 1.35, so the page draws its stars larger than the
    // card does.
    EXPECT_EQ(view->stars->size(), QSize(222, 38));
    EXPECT_EQ(view->questionLabel->text(), msg().rateQuestion);
    EXPECT_EQ(view->hintLabel->text(), rate().ratePageStarsHint);
    EXPECT_EQ(view->stars->accessibleName(), msg().rateStarsOf.arg(0));
    for (QWidget* w : std::initializer_list<QWidget*>{view->commentBox, view->deleteButton, view->storeButton,
                                                       view->statusLabel, view->thanksLabel})
        EXPECT_FALSE(w->isVisible()) << w->metaObject()->className();
    picture(*view, QStringLiteral("page_unrated"));

    // Kept so the check after the click can show the hint label keeps its height when its text
    // changes.
    const int hintHeight = view->hintLabel->height();
    QTest::mouseClick(view->stars, Qt::LeftButton, {}, starPoint(*view->stars, 4));
    EXPECT_EQ(view->hintLabel->text(), msg().rateHandingOver);
    EXPECT_EQ(view->hintLabel->height(), hintHeight);  // no jump
    EXPECT_EQ(view->stars->accessibleName(), msg().rateStarsOf.arg(4));
    ASSERT_TRUE(svtest::waitForQt([&] { return !rated.empty(); }, 3000));
    EXPECT_EQ(rated, std::vector<int>{4});
}

TEST_F(RatePageViewTest, RatedItOffersTheCommentAndTheSameStarsOnlyTheStore) {
    storeStars(4);
    // The shown stars match the stored ones, which is what makes a click on 4 below a click on the
    // same count.
    view->setShownStars(4, false);
    view->showRated();
    EXPECT_EQ(view->questionLabel->text(), msg().rateThanksRating);
    EXPECT_EQ(view->hintLabel->text(), rate().ratePageUsOnly);
    EXPECT_EQ(view->stars->tooltipFormat, rate().ratePageStarsChange);
    EXPECT_TRUE(view->commentBox->isVisible());
    EXPECT_TRUE(view->deleteButton->isVisible());
    EXPECT_FALSE(view->storeButton->isVisible());
    picture(*view, QStringLiteral("page_rated"));

    // Choosing the same count again offers the store button and starts no hand-over, because
    // nothing changed.
    QTest::mouseClick(view->stars, Qt::LeftButton, {}, starPoint(*view->stars, 4));
    EXPECT_TRUE(view->storeButton->isVisible());
    EXPECT_FALSE(view->handOverTimer->isActive());
    QTest::mouseClick(view->storeButton, Qt::LeftButton);
    EXPECT_EQ(storeRetries, 1);

    // A different count starts the hand-over with the saving hint and ends in onRate with the new
    // count.
    QTest::mouseClick(view->stars, Qt::LeftButton, {}, starPoint(*view->stars, 2));
    EXPECT_EQ(view->hintLabel->text(), rate().ratePageSaving);
    ASSERT_TRUE(svtest::waitForQt([&] { return !rated.empty(); }, 3000));
    EXPECT_EQ(rated, std::vector<int>{2});
    // The updated status joins the store button, which stays visible.
    view->markUpdated();
    EXPECT_EQ(view->statusLabel->text(), rate().ratePageUpdated);
    EXPECT_TRUE(view->statusLabel->isVisible());
    EXPECT_TRUE(view->storeButton->isVisible());
    picture(*view, QStringLiteral("page_updated"));
}

TEST_F(RatePageViewTest, TheStatusLineTellsTheMostImportantThing) {
    struct Case {
        bool rated;
        bool sendError;
        bool deferred;
        bool buffered;
        bool storeFailed;
        bool updated;
        QString text;
    };
    // Order of the status line: a stored send error beats everything, then pending (a deferred
    // rating or a buffered comment), then a failed store, then updated. An unrated page shows
    // nothing whatever the flags.
    const Case cases[] = {
        {true, true, true, true, true, true, rate().ratePageSendFailed},
        {false, true, false, false, false, false, QString()},
        {true, false, true, false, true, true, msg().ratePending},
        {true, false, false, true, false, false, msg().ratePending},
        {true, false, false, false, true, true, rate().ratePageStoreFailed},
        {false, false, false, false, true, false, QString()},
        {true, false, false, false, false, true, rate().ratePageUpdated},
        {true, false, false, false, false, false, QString()},
    };
    for (const Case& c : cases) {
        // The send error lives in the settings and is written or removed, then synced, before
        // updateStatus reads it; every flag is set in each case, so no case inherits the last
        // one's state.
        QSettings s = Sonvari::ratingSettings();
        if (c.sendError)
            s.setValue(Sonvari::RatingKeys::lastSendError, QStringLiteral("400"));
        else
            s.remove(Sonvari::RatingKeys::lastSendError);
        s.sync();
        view->rated = c.rated;
        view->sendDeferred = c.deferred;
        view->commentBuffered = c.buffered;
        view->storeFailed = c.storeFailed;
        view->updated = c.updated;
        view->updateStatus();
        EXPECT_EQ(view->statusLabel->text(), c.text) << c.rated << c.sendError << c.deferred << c.buffered
                                                      << c.storeFailed << c.updated;
        // An empty text also hides the label.
        EXPECT_EQ(view->statusLabel->isVisible(), !c.text.isEmpty());
    }
}

TEST_F(RatePageViewTest, TheCommentEndsInTheThanksAndADeletionDisablesTheControls) {
    storeStars(3);
    view->setShownStars(3, false);
    view->showRated();
    view->commentBox->setPlainText(QStringLiteral("Fine"));
    // "Fine" is 4 characters, counted against the 500 limit.
    EXPECT_EQ(view->counterLabel->text(), QStringLiteral("4 / 500"));
    view->setCommentSending(true);
    EXPECT_TRUE(view->commentBox->isReadOnly());
    view->setCommentSending(false);
    // Finished but not delivered: the comment is buffered and the status line shows pending.
    view->commentFinished(false, true);
    EXPECT_TRUE(view->commentBuffered);
    EXPECT_EQ(view->statusLabel->text(), msg().ratePending);
    // Given up without reaching the service: no thanks, the words can go again.
    view->commentGivenUp();
    EXPECT_FALSE(view->commentBuffered);
    EXPECT_FALSE(view->thanksLabel->isVisible());
    EXPECT_FALSE(view->commentBox->isReadOnly());
    EXPECT_TRUE(view->submitButton->isEnabled());
    EXPECT_TRUE(view->statusLabel->text().isEmpty());
    // Buffered again, then refused. A refusal still ends with the thanks and no box, and the
    // pending status is gone.
    view->commentFinished(false, true);
    view->commentFinished(false, false);  // refused: ends like a stored one
    EXPECT_TRUE(view->thanksLabel->isVisible());
    EXPECT_FALSE(view->commentBox->isVisible());
    EXPECT_TRUE(view->statusLabel->text().isEmpty());
    picture(*view, QStringLiteral("page_comment_done"));

    view->setDeleting(true);
    EXPECT_FALSE(view->stars->isEnabled());
    EXPECT_FALSE(view->deleteButton->isEnabled());
    // Disabled stars take no click, so no rating goes out during a deletion.
    QTest::mouseClick(view->stars, Qt::LeftButton, {}, starPoint(*view->stars, 1));
    EXPECT_TRUE(rated.empty());
    view->setDeleting(false);
    EXPECT_TRUE(view->stars->isEnabled());
}

}  // namespace
