#include "widgets/readout_text.h"

#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <cmath>

#include "widgets/lufs_ring.h"

namespace {

// Below this the text would no longer be read at a glance; it is not shrunk further.
constexpr int kSmallestPx = 9;

const QRegularExpression& fontSizePattern() {
    static const QRegularExpression pattern(QStringLiteral("font-size:(\\d+)px"));
    return pattern;
}

// Whether the text, laid out as the centred label lays it out, keeps inside
// the ring's track.
bool fitsRing(const QLabel& label, const QFont& font, const QString& text, const LufsRing& ring) {
    const QFontMetricsF metrics(font);
    const QRectF ink = metrics.tightBoundingRect(text);
    const QRect box = label.geometry();
    // A centred label puts the line's box in the middle of its height.
    const double baseline = box.top() + (box.height() - metrics.height()) / 2.0 + metrics.ascent();
    const QWidget* parent = label.parentWidget();
    const double origin = parent && ring.parentWidget() && ring.parentWidget()->isAncestorOf(parent)
                              ? parent->mapTo(ring.parentWidget(), QPoint()).y() - ring.y()
                              : 0.0;
    const double top = origin + baseline + ink.top();
    const double bottom = origin + baseline + ink.bottom();
    return metrics.horizontalAdvance(text) <= ring.textRoom(top, bottom);
}

// One line of the ring's readout: the style it was given, the font that style
// gives, and whether the fit waits for the label to show (nothing is measured
// for a label nobody sees).
//
// It also keeps the line's picture: the label lies over the ring, so every
// step of the arc's glide beneath it repaints it, many times for each new
// text; shaping the text anew each time was the dearest part of those frames.
class RingLine : public QObject {
public:
    static constexpr char kName[] = "svRingLine";

    RingLine(QLabel* label, const LufsRing* ring) : QObject(label), label_(label), ring_(ring) {
        setObjectName(QLatin1String(kName));
        label->installEventFilter(this);
    }

    void set(const QString& text, const QString& styleSheet) {
        const bool newBase = styleSheet != base_;
        if (!newBase && label_->text() == text && !pending_) return;
        label_->setText(text);
        if (newBase) {
            base_ = styleSheet;
            if (label_->styleSheet() != base_) label_->setStyleSheet(base_);
            // The font the style gives, letter spacing and weight included.
            label_->ensurePolished();
            baseFont_ = label_->font();
        }
        if (!label_->isVisible()) {
            pending_ = true;
            return;
        }
        fit();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != label_) return false;
        switch (event->type()) {
            case QEvent::Show:
                if (pending_) fit();
                break;
            case QEvent::Paint:
                return !rendering_ && paintFromPicture();
            // What else changes the label's look without a new text or size.
            case QEvent::StyleChange:
            case QEvent::FontChange:
            case QEvent::PaletteChange:
            case QEvent::EnabledChange:
            case QEvent::LayoutDirectionChange:
                picture_ = QPixmap();
                break;
            default:
                break;
        }
        return false;
    }

private:
    bool pictureFits() const {
        return !picture_.isNull() && pictureText_ == label_->text() && pictureSize_ == label_->size() &&
               picture_.devicePixelRatio() == label_->devicePixelRatioF();
    }

    // Outside a paint event only: rendering the label redirects its painting,
    // and a paint event in progress would lose its own target.
    void renderPicture() {
        const qreal dpr = label_->devicePixelRatioF();
        picture_ = QPixmap((QSizeF(label_->size()) * dpr).toSize());
        picture_.setDevicePixelRatio(dpr);
        picture_.fill(Qt::transparent);
        pictureText_ = label_->text();
        pictureSize_ = label_->size();
        rendering_ = true;
        label_->render(&picture_, QPoint(), QRegion(), {});
        rendering_ = false;
    }

    // Whether the paint was done from the picture; a label changed by other
    // means than this line paints itself until its new picture is made.
    bool paintFromPicture() {
        if (pictureFits()) {
            QPainter p(label_);
            p.drawPixmap(QPointF(), picture_);
            return true;
        }
        if (!renderQueued_) {
            renderQueued_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    renderQueued_ = false;
                    if (label_->isVisible() && !pictureFits()) renderPicture();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

    // What a fit depends on besides the text.
    struct Measure {
        QString base;
        QFont font;
        QRect label;
        QRect ring;
        QPoint origin;
        bool operator==(const Measure&) const = default;
    };

    void fit() {
        pending_ = false;
        const QString text = label_->text();
        const QRegularExpressionMatch size = fontSizePattern().match(base_);
        QString wanted = base_;
        if (ring_ && !text.isEmpty() && size.hasMatch()) {
            const int basePx = size.captured(1).toInt();
            const int px = fittedPx(text, basePx);
            if (px != basePx)
                wanted.replace(size.capturedStart(0), size.capturedLength(0), QStringLiteral("font-size:%1px").arg(px));
        }
        if (label_->styleSheet() != wanted) label_->setStyleSheet(wanted);
        if (!pictureFits()) renderPicture();
    }

    // The readouts come back to the same texts again and again, and shaping a
    // text to find its ink is the dearest part of a tick: the sizes found are
    // kept while nothing they depend on changes.
    int fittedPx(const QString& text, int basePx) {
        const QWidget* parent = label_->parentWidget();
        Measure now{base_, baseFont_, label_->geometry(), ring_->QWidget::geometry(),
                    parent && ring_->parentWidget() ? parent->mapTo(ring_->parentWidget(), QPoint()) : QPoint()};
        if (!(now == measure_) || fitted_.size() >= kMaxFitted) {
            measure_ = std::move(now);
            fitted_.clear();
        }
        if (const auto known = fitted_.constFind(text); known != fitted_.constEnd()) return *known;
        QFont font = baseFont_;
        int px = basePx;
        font.setPixelSize(px);
        while (px > kSmallestPx && !fitsRing(*label_, font, text, *ring_)) font.setPixelSize(--px);
        fitted_.insert(text, px);
        return px;
    }

    static constexpr qsizetype kMaxFitted = 256;

    QLabel* label_;
    QPointer<const LufsRing> ring_;
    QString base_;
    QFont baseFont_;
    bool pending_ = false;
    Measure measure_;
    QHash<QString, int> fitted_;
    // The label as it paints itself, and the text it shows.
    QPixmap picture_;
    QString pictureText_;
    QSize pictureSize_;
    bool rendering_ = false;
    bool renderQueued_ = false;
};

}  // namespace

QString oneDecimal(float value) {
    QString text = QString::number(static_cast<double>(value), 'f', 1);
    if (text == QLatin1String("-0.0")) text.remove(0, 1);
    return text;
}

QString signedOneDecimal(float value) {
    const QString text = oneDecimal(value);
    return text.startsWith(QLatin1Char('-')) ? text : QLatin1Char('+') + text;
}

void setLabelLook(QLabel* label, const QString& text, const QString& styleSheet) {
    if (!label) return;
    label->setText(text);  // QLabel ignores an unchanged text itself
    if (label->styleSheet() != styleSheet) label->setStyleSheet(styleSheet);
}

void setRingLine(QLabel* label, const QString& text, const QString& styleSheet, const LufsRing* ring) {
    if (!label) return;
    auto* line = static_cast<RingLine*>(
        label->findChild<QObject*>(QLatin1String(RingLine::kName), Qt::FindDirectChildrenOnly));
    if (!line) line = new RingLine(label, ring);
    line->set(text, styleSheet);
}
