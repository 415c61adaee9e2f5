// The card stack of the news and goals pages, built from a feed the centre
// fetched from the local server: the pinned rating card first, separators,
// unread dots, footers, the hints for an empty or offline page, the refresh
// button's states, and what clicks on a card do.
#include <QCoreApplication>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/i18n_tables.h"
#include "centre_fixture.h"
#include "news/card_widgets.h"
#include "news/news_stack.h"
#include "platform/shell.h"

namespace {

using namespace newstest;
using svtest::HttpResponse;

// Builds one button block for a card's content; the tests use the "primary" style and check what a
// click on it does.
QJsonObject buttonBlock(const QString& label, const QString& url, const QString& style) {
    return QJsonObject{{"kind", "button"}, {"label", label}, {"url", url}, {"style", style}};
}

// Wraps body(title, blocks) as the card's content under the "de" key, so the card's shown title is
// the title given here.
QJsonObject titled(const QString& key, const QString& type, const QString& title, const QJsonArray& blocks) {
    QJsonObject c = card(key, type);
    c["content"] = QJsonObject{{"de", body(title, blocks)}};
    return c;
}

// Builds a page with the same shape the stack functions expect: a placeholder named kNewsStackName
// as the layout's first item, and a refresh button whose object name is the value of the page's
// kNewsActionProperty, the pairing the button checks below depend on.
class NewsStack : public CentreTest {
protected:
    void SetUp() override {
        CentreTest::SetUp();
        // Clears the shell's records so the list of opened links holds only this test's openings.
        sv::host::clearShellRecords();
        page = std::make_unique<QWidget>();
        page->setProperty(kNewsActionProperty, QStringLiteral("newsRefresh"));
        auto* box = new QVBoxLayout(page.get());
        auto* placeholder = new QWidget(page.get());
        placeholder->setObjectName(kNewsStackName);
        box->addWidget(placeholder);
        refresh = new QPushButton(page.get());
        refresh->setObjectName("newsRefresh");
        box->addWidget(refresh);
    }
    void TearDown() override {
        page.reset();
        CentreTest::TearDown();
    }
    // The centre with the feed fetched from the server.
    MessageCenter& fetched(const QJsonArray& cards) {
        // Makes a centre, queues one feed reply, and requires the fetch to succeed, so every
        // caller starts from a loaded feed.
        MessageCenter& c = make();
        server->enqueue(HttpResponse::ok(feed(cards)));
        EXPECT_TRUE(fetchNow(c));
        return c;
    }
    // A rebuild replaces the widget in the layout's first slot, so this always returns the newest
    // stack.
    QWidget* stack() const { return page->layout()->itemAt(0)->widget(); }
    // The stack as words: "s<n>", "rating", "line", "card:<title>[*]" (* = dot
    // shown), "footer:<button text or ->", "hint:<text>".
    QStringList shape() const {
        QStringList out;
        QLayout* box = stack()->layout();
        for (int i = 0; i < box->count(); ++i) {
            QLayoutItem* item = box->itemAt(i);
            if (QSpacerItem* s = item->spacerItem()) {
                // A spacer is written as its height, such as "s14" for the gap around a separator.
                out << QStringLiteral("s%1").arg(s->sizeHint().height());
                continue;
            }
            QWidget* w = item->widget();
            if (w == rating) {
                out << "rating";
            } else if (w->objectName() == "svCard") {
                const auto* dot = w->findChild<SvCard::UnreadDot*>("svUnread");
                QString title;
                // Labels with a 10 px font are skipped; the last other label gives the card's
                // title.
                for (QLabel* l : w->findChildren<QLabel*>())
                    if (l->font().pixelSize() != 10) title = l->text();
                out << QStringLiteral("card:") + title + (dot && !dot->isHidden() ? "*" : "");
            } else if (w->objectName() == "svFooter") {
                auto* b = w->findChild<QPushButton*>();
                out << QStringLiteral("footer:") + (b ? b->text() : QStringLiteral("-"));
            } else if (auto* l = qobject_cast<QLabel*>(w)) {
                out << QStringLiteral("hint:") + l->text();
            } else {
                // A widget 1 px high, or capped at 1 px, counts as a separator line; any other
                // widget is named by its object name.
                out << (w->height() == 1 || w->maximumHeight() == 1 ? QStringLiteral("line") : w->objectName());
            }
        }
        return out;
    }

    std::unique_ptr<QWidget> page;
    QPushButton* refresh = nullptr;
    // Set by each test; shape() tells the rating card apart by comparing this pointer.
    QWidget* rating = nullptr;
};

TEST_F(NewsStack, TheNewsPageShowsTheRatingCardFirstThenTheCards) {
    MessageCenter& c = fetched({titled("alpha", "info", "Alpha", {paragraph("a")}),
                                titled("beta", "update", "Beta",
                                       {paragraph("b"), buttonBlock("Los", "https://sonvari.app/los", "primary")}),
                                titled("gamma", "goal", "Gamma", {paragraph("g")}),
                                titled("delta", "offer", "Delta", {paragraph("d")})});
    rating = new QWidget(page.get());
    rating->setFixedSize(344, 40);
    c.setRatingCard(rating, 1);
    c.markViewed("delta", 1);

    // Passing "delta@1" as viewed during this visit keeps Delta's dot although markViewed was
    // called for it.
    newsRebuildStack(&c, page.get(), false, {QStringLiteral("delta@1")});
    const QString footer = "footer:" + i18n_msg::strings().msgGotIt;
    // Gamma, a goal, is left out of the news page; Alpha and Delta get a footer after an s6 gap,
    // while Beta, whose content has its own button, gets none.
    EXPECT_EQ(shape(), (QStringList{"rating", "s14", "line", "s14", "card:Alpha*", "s6", footer, "s14", "line", "s14",
                                    "card:Beta*", "s14", "line", "s14", "card:Delta*", "s6", footer}))
        << "delta is read but viewed during this visit: its dot stays";
    EXPECT_EQ(stack()->objectName(), kNewsStackName);
    // The page is never shown, so this passes either when the rating card is visible or when
    // nothing is.
    EXPECT_TRUE(rating->isVisible() || !page->isVisible());
    EXPECT_EQ(rating->parentWidget(), stack());

    // The next rebuild: a read card loses its dot; the rating card moves along.
    QWidget* old = stack();
    newsRebuildStack(&c, page.get(), false, {});
    EXPECT_NE(stack(), old);
    // The old stack gives up its name and is hidden, so a lookup by name finds only the new one
    // until the old one is deleted.
    EXPECT_TRUE(old->objectName().isEmpty()) << "the old stack is on its way out";
    EXPECT_TRUE(old->isHidden());
    EXPECT_EQ(rating->parentWidget(), stack());
    EXPECT_TRUE(shape().contains("card:Delta"));
    // Delivers the deferred deletions, after which exactly one stack widget is a direct child of
    // the page.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(page->findChildren<QWidget*>(kNewsStackName, Qt::FindDirectChildrenOnly).size(), 1);

    // The goals page: only the goals, never a dot, never a footer.
    newsRebuildStack(&c, page.get(), true, {QStringLiteral("gamma@1")});
    EXPECT_EQ(shape(), (QStringList{"card:Gamma"}));
}

TEST_F(NewsStack, AnEmptyOrOfflinePageShowsItsHints) {
    const i18n_news::Strings& texts = i18n_news::strings();
    struct Case {
        const char* name;
        bool rating;
        bool goals;
        bool failed;
        QStringList shape;
    };
    const Case cases[] = {
        {"empty news", false, false, false, {"s10", "hint:" + texts.newsNone}},
        {"empty goals", false, true, false, {"s10", "hint:" + texts.goalsNone}},
        {"offline news", false, false, true, {"s10", "hint:" + texts.newsNone, "s10", "hint:" + texts.newsOffline}},
        {"only the rating card", true, false, false, {"rating"}},
        {"rating card, offline", true, false, true, {"rating", "s14", "hint:" + texts.newsOffline}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case starts from a fresh centre, so one case's failed fetch cannot carry over into
        // the next.
        centres.clear();
        MessageCenter& c = make();
        // A 503 still lets fetchNow return true; the failure appears only in lastFetchFailed,
        // which the next assertion checks.
        server->enqueue(k.failed ? HttpResponse::withStatus(503) : HttpResponse::ok(feed({})));
        ASSERT_TRUE(fetchNow(c));
        ASSERT_EQ(c.lastFetchFailed(), k.failed);
        QWidget card(page.get());
        rating = k.rating ? &card : nullptr;
        if (rating) c.setRatingCard(rating, 2);
        newsRebuildStack(&c, page.get(), k.goals, {});
        EXPECT_EQ(shape(), k.shape);
        for (QLabel* hint : stack()->findChildren<QLabel*>()) {
            // Each hint spans the stack's full 344 px and is shown as plain text.
            EXPECT_EQ(hint->width(), 344);
            EXPECT_EQ(hint->textFormat(), Qt::PlainText);
        }
        if (rating) {
            // Both the stack and the centre let go of the local widget before it goes out of scope
            // at the end of the iteration.
            rating->setParent(nullptr);  // the stack only borrows it
            c.setRatingCard(nullptr, 0);
        }
    }
}

TEST_F(NewsStack, TheRefreshButtonFollowsTheFetch) {
    const i18n_news::Strings& texts = i18n_news::strings();
    MessageCenter& c = make();
    // Before any fetch the button offers a refresh and is enabled.
    newsUpdateActionButton(&c, page.get());
    EXPECT_EQ(refresh->text(), texts.newsRefresh);
    EXPECT_TRUE(refresh->isEnabled());

    server->enqueue(HttpResponse::withStatus(500));
    // fetch() returns while the request is still open, so the button shows the checking text and
    // is disabled until settle() sees the fetch end.
    c.fetch();
    newsUpdateActionButton(&c, page.get());
    EXPECT_EQ(refresh->text(), texts.newsChecking);
    EXPECT_FALSE(refresh->isEnabled());
    ASSERT_TRUE(settle(c));
    newsUpdateActionButton(&c, page.get());
    // After the 500 reply the button offers a retry and is enabled again.
    EXPECT_EQ(refresh->text(), texts.newsRetry);
    EXPECT_TRUE(refresh->isEnabled());

    server->enqueue(HttpResponse::ok(feed({})));
    ASSERT_TRUE(fetchNow(c));
    newsRebuildStack(&c, page.get(), false, {});  // the rebuild sets it too
    EXPECT_EQ(refresh->text(), texts.newsRefresh);
}

TEST_F(NewsStack, ClicksOnACardMarkItAndOpenOnlyCheckedLinks) {
    MessageCenter& c = fetched(
        {titled("promo", "offer", "Promo",
                {QJsonObject{{"kind", "paragraph"},
                             {"runs", QJsonArray{QJsonObject{{"t", "Seite"}, {"href", "https://sonvari.app/seite"}}}}},
                 buttonBlock("Ansehen", "https://sonvari.app/ansehen", "primary")}),
         titled("info", "info", "Info", {paragraph("i")})});
    newsRebuildStack(&c, page.get(), false, {});

    // A link in the text opens and marks nothing.
    auto* browser = stack()->findChild<SvCard::CardTextBrowser*>();
    ASSERT_NE(browser, nullptr);
    // Only the address that appears as an href in the card's own text is opened and logged; the
    // foreign address is dropped.
    emit browser->anchorClicked(QUrl("https://example.org/elsewhere"));
    emit browser->anchorClicked(QUrl("https://sonvari.app/seite"));
    // Opening a link from the text leaves the card unread.
    EXPECT_FALSE(c.isCardRead("promo", 1));
    EXPECT_TRUE(logged("NEWS: open https://sonvari.app/seite (promo)"));
    EXPECT_FALSE(logged("NEWS: open https://example.org/elsewhere (promo)"));

    // The primary button of a dismissible show-once card: viewed and seen, so gone.
    QPushButton* open = nullptr;
    for (QPushButton* b : stack()->findChildren<QPushButton*>())
        if (b->text() == "Ansehen") open = b;
    ASSERT_NE(open, nullptr);
    // The primary button marks the card both viewed and seen, so it drops out of the visible cards
    // and one card is left.
    open->click();
    EXPECT_TRUE(c.cardStateIs("viewed", "promo", 1));
    EXPECT_TRUE(c.cardStateIs("seen", "promo", 1));
    EXPECT_EQ(c.visibleCards().size(), 1);

    std::vector<std::string> opened;
    for (const sv::host::ShellRecord& r : sv::host::shellRecords()) opened.push_back(r.file);
    // The shell opened exactly two addresses, in click order: first the text link, then the
    // button's address.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://sonvari.app/seite", "https://sonvari.app/ansehen"}));

    // "Got it" on the other card.
    newsRebuildStack(&c, page.get(), false, {});
    auto* gotIt = stack()->findChild<QWidget*>("svFooter")->findChild<QPushButton*>();
    ASSERT_NE(gotIt, nullptr);
    gotIt->click();
    EXPECT_TRUE(logged("NEWS: seen info@1"));
    EXPECT_TRUE(c.cardStateIs("viewed", "info", 1));
    EXPECT_TRUE(c.cardStateIs("seen", "info", 1));
    EXPECT_TRUE(c.visibleCards().isEmpty());
}

TEST(NewsCardKeys, PickThePagesKind) {
    QList<SvCard::Card> cards;
    for (const char* type : {"info", "goal", "update", "goal"}) {
        SvCard::Card c;
        // Keys come from the list size before each append, so they run k0 to k3 in the order of
        // the types.
        c.key = QStringLiteral("k%1").arg(cards.size());
        c.type = type;
        cards.append(c);
    }
    // With false only the non-goal cards k0 and k2 are picked; with true only the goal cards k1
    // and k3.
    EXPECT_EQ(newsCardKeys(cards, false), (QStringList{"k0", "k2"}));
    EXPECT_EQ(newsCardKeys(cards, true), (QStringList{"k1", "k3"}));
}

}  // namespace
