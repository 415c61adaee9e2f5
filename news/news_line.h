#pragma once
// The one-line notice under the window's header while important messages are
// unread: "New: <title>" or "<n> new messages", then a "Read" link. Painted,
// not laid out: the title is elided to the room the line has (the full text
// then becomes the tool tip), and text and link sit centred as one group. It
// repaints only when its texts or the link's hover state change.
#include <QFont>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>

class NewsLine : public QWidget {
    Q_OBJECT
public:
    struct Layout {
        QFont textFont;
        QFont linkFont;
        QString shownText;
        bool elided = false;
        QRectF textRect;
        QRectF linkRect;
    };

    explicit NewsLine(QWidget* parent);
    ~NewsLine() override;

    // Stores the texts and repaints, unless all three are unchanged. The
    // pattern may hold "%1" for the title.
    void setTexts(const QString& pattern, const QString& title, const QString& linkText);
    // Computed afresh for every paint and hit test.
    Layout layout() const;
    // On the link, or within 10 px left or right of it.
    bool linkHit(const QPointF& point) const;

    // The link was clicked.
    std::function<void()> clicked;

    const QString& pattern() const { return pattern_; }
    const QString& title() const { return title_; }
    const QString& linkText() const { return linkText_; }
    bool linkHovered() const { return linkHovered_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString fullText() const;

    QString pattern_;
    QString title_;
    QString linkText_;
    bool linkHovered_ = false;
};
