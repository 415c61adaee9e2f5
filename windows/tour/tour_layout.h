#pragma once
// The guided tour's geometry: where the spotlight hole goes and how round it
// is, how big the speech bubble is and which side of the hole it takes. Pure
// computations over rectangles and fonts; the overlay calls them on every
// paint and keeps only one measurement cache of its own.
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <utility>

class QPainter;
class QWidget;

namespace Sonvari::TourLayout {

// The spotlight. Empty when width or height is not above 0; the all-zero
// hole means "no spotlight".
struct Hole {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    double radius = 0.0;

    bool empty() const { return !(width > 0.0) || !(height > 0.0); }
    QRectF rect() const { return QRectF(x, y, width, height); }
    QPointF centre() const { return QPointF(x + width / 2.0, y + height / 2.0); }
    bool operator==(const Hole&) const = default;
};

// Bubble placement: margin to the overlay edge, gap to the hole, the arrow's
// half-width and length, the body's corner radius.
struct BubbleParams {
    double margin = 10.0;
    double gap = 16.0;
    double arrowHalfWidth = 7.0;
    double arrowLength = 7.0;
    double cornerRadius = 8.0;
};

// Sides of a bubble relative to the hole.
enum BubbleSide { kBelow = 0, kAbove = 1, kRight = 2, kLeft = 3, kCentred = 4 };

struct BubblePlacement {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    int side = kCentred;
    // Centre of the arrow along the edge facing the hole: from the left edge
    // for sides 0 and 1, from the top edge for sides 2 and 3.
    double arrowOffset = 0.0;
    bool fits = false;

    QRectF rect() const { return QRectF(x, y, width, height); }
};

// The bubble's footer row as measured: step counter, Skip text, Next button.
struct Footer {
    QString counter;
    double counterWidth = 0.0;
    double skipWidth = 0.0;
    double nextWidth = 0.0;
    double rowHeight = 0.0;
};

// The application font at a pixel size and a weight (400 regular ... 700 bold).
QFont appFontAt(int pixelSize, int weight);
// 4p³ below one half, 1 - (2 - 2p)³ / 2 above.
double easeInOutCubic(double p);

// A widget's corner radius from its own style sheet: 8 for none, the rule's
// number, 10 for a combo box without one, -1 when not known.
double cornerRadiusOf(const QWidget* widget);
// The nearest ancestor of `start` (below `window`) whose style sheet rounds
// itself by its own object name; null when there is none.
QWidget* findRoundedContainer(const QWidget* start, const QWidget* window, double& radius);

// Edges within `threshold` of the container's move onto it, `inset` inside;
// two adjacent snapped edges take the container's corner.
Hole snapHoleToContainer(const Hole& hole, const QRectF& container, double containerRadius, double threshold,
                         double inset);
// Keeps the hole `margin` inside the bounds; in a rounded window corner its
// radius grows so that the hole and its ring of width `clearance` stay inside
// the window's corner of radius `windowRadius`.
Hole clampHoleToOverlay(const Hole& hole, const QRectF& bounds, double margin, double windowRadius, double clearance);
Hole scaleHole(const Hole& hole, double factor);
Hole lerpHole(const Hole& from, const Hole& to, double t);

bool rectOverlapsHole(const QRectF& rect, const Hole& hole);
BubblePlacement placeBubbleOnSide(const QRectF& bounds, const Hole& hole, double width, double height, int side,
                                  const BubbleParams& params);
// Tries above/below first (the roomier first), then left/right; when no side
// fits, the side with the most room left over, clamped into the bounds.
BubblePlacement placeBubble(const QRectF& bounds, const Hole& hole, double width, double height,
                            const BubbleParams& params);

// `counterFormat` is the step counter's text with %1 and %2 ("%1 / %2" when empty).
Footer bubbleFooterMetrics(int index, int count, bool withNext, const QString& nextText, const QString& skipText,
                           const QString& counterFormat);
// Lays the caption out with word wrap, lines 4 px further apart than the font
// height; draws it at `origin` when a painter is given. Returns height and lines.
std::pair<double, int> layoutBubbleText(const QString& text, const QFont& font, double lineWidth,
                                        QPainter* painter = nullptr, const QPointF& origin = QPointF());
// The narrowest width (to 1 px, at least 40 % of the maximum) that keeps the
// line count the text has at the maximum width.
double balancedTextWidth(const QString& text, const QFont& font, double maxWidth);

}  // namespace Sonvari::TourLayout
