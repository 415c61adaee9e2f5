#pragma once
// The help page of the menu panel: questions that open into answers, one at a
// time, some with a link under the answer (the tour, the shortcuts page, the
// privacy page, the problem report). The window's page builder plugs the
// links that lead into the window in through the page's callables.
#include <QPushButton>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <functional>

#include "app/program_log.h"

class QVBoxLayout;

// The clickable question line: checkable, checked while the answer shows.
class HelpRow : public QPushButton {
    Q_OBJECT
public:
    explicit HelpRow(const QString& question, QWidget* parent = nullptr);

    QString question;   // the button's own text stays empty
    QString valueText;  // shown at the right (the version item's version)

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// The answer, laid out once with its own line pitch (1.45 x the font height),
// wrapping at word boundaries and inside words longer than the width.
class HelpAnswerText : public QWidget {
    Q_OBJECT
public:
    HelpAnswerText(const QString& text, int width, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTextLayout layout_;
};

// One question with its answer box (hidden while collapsed).
class HelpItem : public QWidget {
    Q_OBJECT
public:
    HelpItem(const QString& question, const QString& answer, QWidget* parent = nullptr);

    // Opens or closes the answer without running the toggle handler.
    void setExpandedQuietly(bool expanded);

    HelpRow* row = nullptr;
    QWidget* answerBox = nullptr;
    QVBoxLayout* answerLayout = nullptr;
    std::function<void(HelpItem*)> onExpanded;

private:
    void toggled(bool checked);
};

// Closes every item of the page but the expanded one, without their handlers.
void collapseOtherHelpItems(QWidget* page, HelpItem* expanded);
// The page's state on opening: every item closed, or only the first one open.
void resetHelpItems(QWidget* page, bool expandFirst);

class HelpPage : public QWidget {
    Q_OBJECT
public:
    explicit HelpPage(QWidget* parent = nullptr);

    // The privacy-policy page on the maker's web site.
    static QString privacyUrl();
    // Opens it through the host's shell and logs the outcome afterwards.
    void openPrivacyPage();

    HelpItem* versionItem = nullptr;

    std::function<void()> onStartTour;       // the guided tour with its intro
    std::function<void()> onOpenShortcuts;   // the shortcuts page
    std::function<void()> onReportProblem;   // the feedback page as a problem report
    LogCallback log = programLogCallback();

private:
    HelpItem* addItem(const QString& question, const QString& answer, const QString& rowName);
    QPushButton* addLink(HelpItem* item, const QString& text, const QString& objectName);
    class QVBoxLayout* layout_ = nullptr;
    bool firstItem_ = true;
};
