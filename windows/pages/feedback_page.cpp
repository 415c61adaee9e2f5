/*
 * Builds the feedback form: kind tabs, a message box with a character counter, name and email
 * fields, a send button, a status line and a privacy link. The panel sends nothing itself. The
 * button, Enter in either field, or Ctrl+Enter in the message all call the onSend callback. A tab
 * change only reports its index through onKindChosen; the placeholder changes when setKind is
 * called.
 */
#include "windows/pages/feedback_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/deployment.h"
#include "app/i18n_tables.h"
#include "app/plain_text.h"
#include "online/feedback_package.h"
#include "platform/qt/shell.h"
#include "widgets/page_chrome.h"
#include "widgets/theme.h"
#include "windows/ui_common.h"

namespace {

using uicommon::hex;

QString smallTextStyle(const QColor& colour, int pixels) {
    return QStringLiteral("color:%1;font-size:%2px;background:transparent;").arg(hex(colour)).arg(pixels);
}

template <class Edit>
void setPlaceholderColour(Edit* edit) {
    // All three colour groups get the same placeholder colour, so unfocused and disabled fields
    // match the active look.
    QPalette palette = edit->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::PlaceholderText, ThemeColors::disabled);
    edit->setPalette(palette);
}

// A one-line field of the page with its length limit. QLineEdit cuts a paste
// at the limit by UTF-16 units; a high surrogate left at the end then goes too.
QLineEdit* makeField(QWidget* parent, const char* name, const QString& placeholder, int maxLength) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setPlaceholderText(placeholder);
    edit->setFixedHeight(34);
    edit->setStyleSheet(inputFieldStyle());
    edit->setMaxLength(maxLength);
    setPlaceholderColour(edit);
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString& text) {
        // For example, with limit 80, a paste whose 80th unit starts a surrogate pair keeps 79
        // units. The setText call raises textChanged again, now without a trailing high surrogate.
        if (!text.isEmpty() && text.back().isHighSurrogate()) edit->setText(text.chopped(1));
    });
    return edit;
}

}  // namespace

FeedbackPanel::FeedbackPanel(QWidget* parent) : QWidget(parent) {
    const i18n_feedback::Strings& texts = i18n_feedback::strings();
    setObjectName(QStringLiteral("menuPageFeedback"));
    setStyleSheet(QStringLiteral("background:transparent;"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 6, 0, 0);
    box->setSpacing(0);

    // Tab 0 is feedback and tab 1 is a problem report, matching what setKind accepts.
    kindTabs = new PageTabs({texts.feedbackKindFeedback, texts.feedbackKindProblem}, this);
    kindTabs->setObjectName(QStringLiteral("svFeedbackKind"));
    kindTabs->onChanged = [this](int index) {
        if (onKindChosen) onKindChosen(index);
    };
    box->addWidget(kindTabs);
    box->addSpacing(12);

    textEdit = new QPlainTextEdit(this);
    textEdit->setObjectName(QStringLiteral("svFeedbackText"));
    textEdit->setFixedHeight(120);
    // Tab moves focus instead of being typed into the message.
    textEdit->setTabChangesFocus(true);
    textEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    textEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textEdit->document()->setDocumentMargin(0);
    textEdit->setStyleSheet(inputFieldStyle() + scrollBarStyle() +
                            QStringLiteral("QPlainTextEdit:disabled{color:%1;}").arg(hex(ThemeColors::disabled)));
    setPlaceholderColour(textEdit);
    connect(textEdit, &QPlainTextEdit::textChanged, this, [this] { updateCounter(); });
    box->addWidget(textEdit);
    box->addSpacing(3);

    counterLabel = new QLabel(this);
    counterLabel->setObjectName(QStringLiteral("svFeedbackCounter"));
    counterLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    counterLabel->setFixedHeight(13);
    counterLabel->setStyleSheet(smallTextStyle(ThemeColors::muted, 10));
    box->addWidget(counterLabel);
    box->addSpacing(8);

    nameEdit = makeField(this, "svFeedbackName", texts.feedbackName, 80);
    box->addWidget(nameEdit);
    box->addSpacing(6);
    emailEdit = makeField(this, "svFeedbackEmail", texts.feedbackEmail, 254);
    box->addWidget(emailEdit);
    box->addSpacing(14);

    auto* sendRow = new QWidget(this);
    sendRow->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* sendBox = new QHBoxLayout(sendRow);
    sendBox->setContentsMargins(0, 0, 0, 0);
    sendBox->setSpacing(0);
    sendBox->addStretch();
    sendButton = new QPushButton(texts.feedbackSend, sendRow);
    sendButton->setObjectName(QStringLiteral("svFeedbackSend"));
    sendButton->setFixedHeight(34);
    sendButton->setMinimumWidth(104);
    sendButton->setCursor(Qt::PointingHandCursor);
    sendButton->setStyleSheet(accentOutlineButtonStyle());
    sendBox->addWidget(sendButton, 0, Qt::AlignVCenter);
    box->addWidget(sendRow);
    box->addSpacing(8);

    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("svFeedbackStatus"));
    // It shows a ticket number from the server: never read as markup.
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    statusLabel->setMinimumHeight(15);
    statusLabel->setStyleSheet(smallTextStyle(ThemeColors::muted, 11));
    box->addWidget(statusLabel);
    box->addStretch();

    legalLabel = new QLabel(this);
    legalLabel->setObjectName(QStringLiteral("svFeedbackLegal"));
    legalLabel->setTextFormat(Qt::RichText);
    // QLabel opens no links itself; the linkActivated handler passes the link to sv::qt::openUrl.
    legalLabel->setOpenExternalLinks(false);
    legalLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    legalLabel->setText(QStringLiteral("<a href=\"%1\" style=\"color:%2;text-decoration:none;\">%3</a>")
                            .arg(privacyUrl(), hex(ThemeColors::muted), texts.feedbackPrivacy.toHtmlEscaped()));
    legalLabel->setStyleSheet(smallTextStyle(ThemeColors::muted, 10));
    legalLabel->setCursor(Qt::PointingHandCursor);
    connect(legalLabel, &QLabel::linkActivated, this, [](const QString& link) { sv::qt::openUrl(QUrl(link)); });
    box->addWidget(legalLabel);

    auto send = [this] {
        if (onSend) onSend();
    };
    connect(sendButton, &QPushButton::clicked, this, send);
    connect(nameEdit, &QLineEdit::returnPressed, this, send);
    connect(emailEdit, &QLineEdit::returnPressed, this, send);
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, textEdit);
        // WidgetShortcut limits Ctrl+Return and Ctrl+Enter (keypad) to when the message box has
        // focus.
        shortcut->setContext(Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, send);
    }

    // The panel starts on the feedback kind with its placeholder.
    setKind(0);
}

FeedbackPanel::~FeedbackPanel() = default;

QString FeedbackPanel::privacyUrl() {
    return QLatin1String(Sonvari::Deployment::kWebServiceBase) + QStringLiteral("/datenschutz");
}

void FeedbackPanel::setKind(int value) {
    const i18n_feedback::Strings& texts = i18n_feedback::strings();
    // Any value outside 0..1 is clamped; the tab index is also held within the tab count, with 0
    // used when there are no tabs.
    kind = std::clamp(value, 0, 1);
    const int tabs = static_cast<int>(kindTabs->labels.size());
    kindTabs->current = tabs == 0 ? 0 : std::clamp(kind, 0, tabs - 1);
    kindTabs->update();
    textEdit->setPlaceholderText(kind == 1 ? texts.feedbackPromptProblem : texts.feedbackPromptFeedback);
}

void FeedbackPanel::setStatus(const QString& text, const QColor& colour) {
    statusLabel->setStyleSheet(smallTextStyle(colour, 11));
    statusLabel->setText(text);
}

void FeedbackPanel::updateCounter() {
    const QString text = textEdit->toPlainText();
    const int limit = Sonvari::Feedback::kMaxMessageChars;
    if (text.size() > limit) {
        // Signals are blocked so that setPlainText does not run updateCounter again from inside
        // itself.
        const QSignalBlocker blocker(textEdit);
        const int position = textEdit->textCursor().position();
        const QString kept = cutText(text, limit);
        textEdit->setPlainText(kept);
        QTextCursor cursor = textEdit->textCursor();
        // The cursor goes back to where it was, or to the end of the kept text if that is shorter.
        cursor.setPosition(std::min<int>(position, static_cast<int>(kept.size())));
        textEdit->setTextCursor(cursor);
    }
    const qsizetype length = textEdit->toPlainText().size();
    // The count is read again after any cut; the counter stays blank while the message is empty.
    counterLabel->setText(length == 0 ? QString() : QStringLiteral("%1 / %2").arg(length).arg(limit));
}

void FeedbackPanel::focusFeedbackText() {
    // Focus is set from the event loop, after a pending show, and only if the box is visible. With
    // textEdit as context, the call is dropped if the box is destroyed first.
    QTimer::singleShot(0, textEdit, [edit = textEdit] {
        if (edit->isVisible()) edit->setFocus(Qt::OtherFocusReason);
    });
}
