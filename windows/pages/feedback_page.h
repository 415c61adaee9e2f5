#pragma once
// The feedback page of the menu panel: a general message or a problem report
// (two tabs), the text of up to 4000 characters with its counter, an optional
// name and an e-mail address for the answer, the send button, a status line
// and the privacy link. Sending is the window's: the page reaches it, and the
// window's kind switch, only through the callables its builder sets.
#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>

class PageTabs;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class FeedbackPanel : public QWidget {
    Q_OBJECT
public:
    explicit FeedbackPanel(QWidget* parent = nullptr);
    ~FeedbackPanel() override;

    // Kinds below 0 count as 0 (feedback), above 1 as 1 (problem): selects
    // the tab and the text box's prompt. No callback runs.
    void setKind(int kind);
    // The status line's text in a colour ("color:<c>;font-size:11px;...").
    void setStatus(const QString& text, const QColor& colour);
    // Keeps the text within 4000 UTF-16 units (never splitting a surrogate
    // pair, the cursor kept where it was or at the end) and shows
    // "<length> / 4000", nothing for an empty text.
    void updateCounter();
    // On the next pass of the event loop the text box takes the keyboard focus
    // if it is visible by then.
    void focusFeedbackText();
    // Where the privacy link leads.
    static QString privacyUrl();

    int kind = 0;  // 0 feedback, 1 problem
    PageTabs* kindTabs = nullptr;
    QPlainTextEdit* textEdit = nullptr;
    QLabel* counterLabel = nullptr;
    QLineEdit* nameEdit = nullptr;
    QLineEdit* emailEdit = nullptr;
    QPushButton* sendButton = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* legalLabel = nullptr;
    // The account address the page itself put into the e-mail field.
    QString prefilledEmail;

    // The user picked a tab (its index).
    std::function<void(int)> onKindChosen;
    // Send: the button, Return in the name or e-mail field, Ctrl+Return in the text.
    std::function<void()> onSend;
};
