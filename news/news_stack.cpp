#include "news/news_stack.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "app/plain_text.h"
#include "news/card_widgets.h"
#include "news/message_center.h"
#include "platform/qt/shell.h"
#include "widgets/theme.h"

namespace {

constexpr int kSeparatorGap = 14;
constexpr int kHintGap = 10;

void say(MessageCenter* centre, const QString& line) {
    if (centre->log) centre->log(line);
}


// What a click on a link of the card does. The centre may be gone by the time
// a click arrives (the window is closing): then only the open remains.
SvCard::LinkCallback cardLinkAction(MessageCenter* centre, const SvCard::Card& card) {
    QPointer<MessageCenter> guard(centre);
    return [guard, card](const QUrl& url, SvCard::LinkSource source) {
        if (guard)
            say(guard, QStringLiteral("NEWS: open %1 (%2)").arg(oneLogLine(url.toDisplayString(), 300), card.key));
        if (SvCard::isAllowedUrl(url)) sv::qt::openUrl(url);
        if (source != SvCard::LinkSource::PrimaryButton || !guard) return;
        guard->markViewed(card.key, card.revision);
        if (card.dismissible && card.showOnce) guard->markSeen(card.key, card.revision);
    };
}

std::function<void()> gotItAction(MessageCenter* centre, const SvCard::Card& card) {
    QPointer<MessageCenter> guard(centre);
    return [guard, card] {
        if (!guard) return;
        say(guard, QStringLiteral("NEWS: seen %1").arg(revisionKey(card)));
        guard->markViewed(card.key, card.revision);
        guard->markSeen(card.key, card.revision);
    };
}

QLabel* hint(const QString& text, QWidget* parent) {
    QLabel* label = makeHintLabel(text, parent);
    label->setFixedWidth(SvCard::kCardWidth);
    return label;
}

}  // namespace

void newsRebuildStack(MessageCenter* centre, QWidget* page, bool goals, const QSet<QString>& keptDots) {
    if (!centre || !page) return;
    auto* pageLayout = qobject_cast<QVBoxLayout*>(page->layout());
    if (!pageLayout) return;
    const QString lang = languageCode();

    // The rating card belongs to the rating side; it only stays in the stack
    // while shown, and must not go down with the old one.
    QWidget* rating = goals ? nullptr : qobject_cast<QWidget*>(centre->ratingCard());
    if (rating) {
        rating->hide();
        rating->setParent(page);
    }

    if (QLayoutItem* item = pageLayout->itemAt(0)) {
        QWidget* old = item->widget();
        if (old && old->objectName() == QLatin1String(kNewsStackName)) {
            pageLayout->removeWidget(old);
            old->hide();
            old->setObjectName(QString());
            old->deleteLater();
        }
    }

    auto* stack = new QWidget(page);
    stack->setObjectName(QLatin1String(kNewsStackName));
    stack->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* box = new QVBoxLayout(stack);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    bool filled = false;

    if (rating) {
        rating->setParent(stack);
        box->addWidget(rating, 0, Qt::AlignLeft);
        rating->show();
        filled = true;
    }

    for (const SvCard::Card& card : centre->visibleCards()) {
        if (isGoalCard(card) != goals) continue;
        if (filled) {
            box->addSpacing(kSeparatorGap);
            QFrame* line = makeSeparatorLine(stack, false);
            line->setFixedWidth(SvCard::kCardWidth);
            box->addWidget(line, 0, Qt::AlignLeft);
            box->addSpacing(kSeparatorGap);
        }
        QFrame* frame = SvCard::buildCard(card, lang, stack, cardLinkAction(centre, card));
        if (!frame) continue;
        if (!goals) {
            const bool read = centre->isCardRead(card.key, card.revision);
            if (!read || keptDots.contains(revisionKey(card))) {
                if (auto* dot = frame->findChild<SvCard::UnreadDot*>(QLatin1String(SvCard::kUnreadDotName))) {
                    dot->show();
                    dot->raise();
                }
            }
        }
        box->addWidget(frame, 0, Qt::AlignLeft);
        filled = true;
        if (!goals && card.dismissible && card.showOnce && !SvCard::hasPrimaryButton(card, lang)) {
            box->addSpacing(6);
            box->addWidget(SvCard::buildFooter(card, lang, stack, i18n_msg::strings().msgGotIt, gotItAction(centre, card)),
                           0, Qt::AlignLeft);
        }
    }

    const i18n_news::Strings& texts = i18n_news::strings();
    if (!filled) {
        box->addSpacing(kHintGap);
        box->addWidget(hint(goals ? texts.goalsNone : texts.newsNone, stack), 0, Qt::AlignLeft);
    }
    if (centre->lastFetchFailed()) {
        box->addSpacing(filled ? kSeparatorGap : kHintGap);
        box->addWidget(hint(texts.newsOffline, stack), 0, Qt::AlignLeft);
    }

    pageLayout->insertWidget(0, stack);
    newsUpdateActionButton(centre, page);
}

void newsUpdateActionButton(MessageCenter* centre, QWidget* page) {
    if (!centre || !page) return;
    const QString name = page->property(kNewsActionProperty).toString();
    if (name.isEmpty()) return;
    auto* button = page->findChild<QPushButton*>(name);
    if (!button) return;
    const i18n_news::Strings& texts = i18n_news::strings();
    const bool fetching = centre->isFetching();
    button->setEnabled(!fetching);
    button->setText(fetching ? texts.newsChecking : centre->lastFetchFailed() ? texts.newsRetry : texts.newsRefresh);
}

QStringList newsCardKeys(const QList<SvCard::Card>& cards, bool goals) {
    QStringList keys;
    for (const SvCard::Card& c : cards)
        if (isGoalCard(c) == goals) keys.append(c.key);
    return keys;
}
