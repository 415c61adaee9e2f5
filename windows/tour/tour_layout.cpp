/*
 * Computes geometry for the tour overlay: the highlighted hole, the speech bubble beside it, and
 * the bubble's text and footer sizes. A hole can be snapped to the rounded container it sits in,
 * or clipped to the overlay with a corner radius that stays clear of rounded window corners. It
 * can also be scaled or interpolated for animation. placeBubble tries the four sides in order of
 * room and otherwise falls back to the side with the least shortfall; the arrow offset points the
 * bubble's edge at the hole's centre. Text is wrapped with QTextLayout, and balancedTextWidth
 * narrows the wrap width without adding lines.
 */
#include "windows/tour/tour_layout.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>
#include <QTextLayout>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>

namespace Sonvari::TourLayout {
namespace {

const QRegularExpression& radiusPattern() {
    // Matches the first "border-radius: N px" in a style sheet and captures N, which holds only
    // digits and dots and so is never negative.
    static const QRegularExpression pattern(QStringLiteral("border-radius\\s*:\\s*([0-9.]+)px"));
    return pattern;
}

// A radius is at most half the shorter side: 12 on a 20 x 100 hole becomes 10.
double capRadius(double radius, double width, double height) { return std::min(std::min(width, height) / 2.0, radius); }

double arrowOffsetFor(int side, const Hole& hole, double x, double y, double width, double height,
                      const BubbleParams& params) {
    // The arrow stays at least its half width plus the corner radius from either end of the edge,
    // so it never sits on a rounded corner. When the edge is shorter than twice that distance, the
    // max pins the arrow at end. Below and above measure along x, all other sides along y; for
    // example, a hole centre at x 300 and a bubble at x 250 give an offset of 50.
    const double end = params.arrowHalfWidth + params.cornerRadius;
    const bool horizontalEdge = side == kBelow || side == kAbove;
    const double length = horizontalEdge ? width : height;
    const QPointF c = hole.centre();
    const double value = horizontalEdge ? c.x() - x : c.y() - y;
    return std::clamp(value, end, std::max(length - end, end));
}

}  // namespace

QFont appFontAt(int pixelSize, int weight) {
    // Starts from the application font so its other settings carry over; only the pixel size and
    // weight change.
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

// p = 0.25 gives 0.0625 and p = 0.75 gives 0.9375; inputs outside 0 ... 1 are clamped.
double easeInOutCubic(double p) {
    p = std::clamp(p, 0.0, 1.0);
    if (p < 0.5) return 4.0 * p * p * p;
    const double q = 2.0 - 2.0 * p;
    return 1.0 - q * q * q / 2.0;
}

double cornerRadiusOf(const QWidget* widget) {
    // A missing widget yields 8. A radius in the style sheet wins, with 0 when its number does not
    // parse, as with "1.2.3". Otherwise combo boxes give 10 and all other widgets -1, a value no
    // parsed radius can take.
    if (!widget) return 8.0;
    const QRegularExpressionMatch match = radiusPattern().match(widget->styleSheet());
    if (match.hasMatch()) {
        bool ok = false;
        const double value = match.captured(1).toDouble(&ok);
        return ok ? value : 0.0;
    }
    return qobject_cast<const QComboBox*>(widget) ? 10.0 : -1.0;
}

QWidget* findRoundedContainer(const QWidget* start, const QWidget* window, double& radius) {
    if (!start) return nullptr;
    // The walk starts at the parent, so start itself is never a candidate, and it stops before
    // window, which is never returned. A parent counts only when its own sheet names it by
    // "#objectName" and holds a border-radius. radius is written only when a container is
    // returned.
    for (QWidget* parent = start->parentWidget(); parent && parent != window; parent = parent->parentWidget()) {
        const QString name = parent->objectName();
        if (name.isEmpty()) continue;
        const QString sheet = parent->styleSheet();
        if (!sheet.contains(QLatin1Char('#') + name)) continue;
        const QRegularExpressionMatch match = radiusPattern().match(sheet);
        if (!match.hasMatch()) continue;
        bool ok = false;
        const double value = match.captured(1).toDouble(&ok);
        radius = ok ? value : 0.0;
        return parent;
    }
    return nullptr;
}

Hole snapHoleToContainer(const Hole& hole, const QRectF& container, double containerRadius, double threshold,
                         double inset) {
    // A hole without area is returned unchanged, and so is any hole when the container's width or
    // height is not positive; NaN also fails the negated test.
    if (hole.empty() || !(container.width() > 0.0) || !(container.height() > 0.0)) return hole;
    double left = hole.x;
    double top = hole.y;
    double right = hole.x + hole.width;
    double bottom = hole.y + hole.height;
    // Each edge within threshold of the matching container edge moves onto that edge, inset
    // inward. For example, hole left 103, container left 100, threshold 6 and inset 2 give left
    // 102.
    const bool snapLeft = std::abs(left - container.left()) <= threshold;
    const bool snapTop = std::abs(top - container.top()) <= threshold;
    const bool snapRight = std::abs(right - container.right()) <= threshold;
    const bool snapBottom = std::abs(bottom - container.bottom()) <= threshold;
    if (snapLeft) left = container.left() + inset;
    if (snapTop) top = container.top() + inset;
    if (snapRight) right = container.right() - inset;
    if (snapBottom) bottom = container.bottom() - inset;
    Hole out{left, top, std::max(right - left, 0.0), std::max(bottom - top, 0.0), hole.radius};
    // Two adjacent snapped edges put the hole in a container corner. Its radius then becomes the
    // container radius less the inset, so the two curves are concentric: 12 and 2 give 10.
    if ((snapTop && snapLeft) || (snapTop && snapRight) || (snapBottom && snapRight) || (snapBottom && snapLeft))
        out.radius = std::max(containerRadius - inset, 0.0);
    out.radius = capRadius(out.radius, out.width, out.height);
    return out;
}

Hole clampHoleToOverlay(const Hole& hole, const QRectF& bounds, double margin, double windowRadius, double clearance) {
    if (hole.empty()) return hole;
    // The hole is clipped to bounds shrunk by margin. A hole wholly outside ends with zero width
    // or height and is returned empty.
    const double left = std::max(bounds.left() + margin, hole.x);
    const double right = std::min(bounds.right() - margin, hole.x + hole.width);
    const double top = std::max(bounds.top() + margin, hole.y);
    const double bottom = std::min(bounds.bottom() - margin, hole.y + hole.height);
    Hole out{left, top, std::max(right - left, 0.0), std::max(bottom - top, 0.0), hole.radius};
    out.radius = capRadius(out.radius, out.width, out.height);
    if (out.empty()) return out;
    // Only a hole that comes within windowRadius of both a vertical and a horizontal edge sits in
    // a corner and gets the minimum radius.
    const bool nearVertical = left < bounds.left() + windowRadius || right > bounds.right() - windowRadius;
    const bool nearHorizontal = top < bounds.top() + windowRadius || bottom > bounds.bottom() - windowRadius;
    if (nearVertical && nearHorizontal) {
        const double s = std::sqrt(2.0);
        // Take bounds with corners of radius R = windowRadius and a hole corner at margin m from
        // both edges with radius r. Along the diagonal they leave a gap of R - r - √2(R - m - r).
        // Requiring at least clearance c gives r ≥ R - (m - c/√2)/(1 - 1/√2); R = 10, m = 4 and c
        // = 2 give about 1.17.
        const double minimum = windowRadius - (margin - clearance / s) / (1.0 - 1.0 / s);
        out.radius = capRadius(std::max(out.radius, minimum), out.width, out.height);
    }
    return out;
}

Hole scaleHole(const Hole& hole, double factor) {
    // Scales about the centre, radius included: a factor of 1.1 on a 100 x 40 hole at x 0 gives
    // 110 x 44 at x -5.
    if (hole.empty()) return hole;
    const QPointF c = hole.centre();
    const double w = hole.width * factor;
    const double h = hole.height * factor;
    return Hole{c.x() - w / 2.0, c.y() - h / 2.0, w, h, hole.radius * factor};
}

Hole lerpHole(const Hole& from, const Hole& to, double t) {
    // An empty end becomes a zero-size point at the other end's centre, so the hole grows out of
    // or shrinks into that centre. t is not clamped.
    if (from.empty() && to.empty()) return Hole{};
    auto point = [](const Hole& other) {
        const QPointF c = other.centre();
        return Hole{c.x(), c.y(), 0.0, 0.0, 0.0};
    };
    const Hole a = from.empty() ? point(to) : from;
    const Hole b = to.empty() ? point(from) : to;
    auto mix = [t](double p, double q) { return p + (q - p) * t; };
    Hole out{mix(a.x, b.x), mix(a.y, b.y), mix(a.width, b.width), mix(a.height, b.height), mix(a.radius, b.radius)};
    out.radius = capRadius(out.radius, out.width, out.height);
    return out;
}

bool rectOverlapsHole(const QRectF& rect, const Hole& hole) {
    // The comparisons are strict, so a rectangle that only touches the hole's edge does not
    // overlap it.
    if (hole.empty() || !(rect.width() > 0.0) || !(rect.height() > 0.0)) return false;
    return rect.left() < hole.x + hole.width && hole.x < rect.right() && rect.top() < hole.y + hole.height &&
           hole.y < rect.bottom();
}

BubblePlacement placeBubbleOnSide(const QRectF& bounds, const Hole& hole, double width, double height, int side,
                                  const BubbleParams& params) {
    const double m = params.margin;
    const double g = params.gap;
    const double minX = bounds.x() + m;
    const double minY = bounds.y() + m;
    // maxX and maxY never drop below the minimum. A bubble larger than the area is therefore
    // pinned to the top-left margin instead of being clamped into an inverted range.
    const double maxX = std::max(bounds.right() - m - width, minX);
    const double maxY = std::max(bounds.bottom() - m - height, minY);
    auto clampX = [&](double v) { return v > maxX ? maxX : (v < minX ? minX : v); };
    auto clampY = [&](double v) { return v > maxY ? maxY : (v < minY ? minY : v); };
    const QPointF c = hole.centre();

    BubblePlacement p;
    p.width = width;
    p.height = height;
    p.side = side;
    // Along the side's own axis the bubble sits gap away from the hole and is not clamped. The
    // cross axis centres on the hole and is clamped, so only the check below tells whether the
    // bubble fits.
    switch (side) {
    case kBelow:
        p.x = clampX(c.x() - width / 2.0);
        p.y = hole.y + hole.height + g;
        break;
    case kAbove:
        p.x = clampX(c.x() - width / 2.0);
        p.y = hole.y - g - height;
        break;
    case kRight:
        p.x = hole.x + hole.width + g;
        p.y = clampY(c.y() - height / 2.0);
        break;
    case kLeft:
        p.x = hole.x - g - width;
        p.y = clampY(c.y() - height / 2.0);
        break;
    default:
        // Any side value other than the four becomes a bubble centred in bounds.
        p.side = kCentred;
        p.x = clampX(bounds.center().x() - width / 2.0);
        p.y = clampY(bounds.center().y() - height / 2.0);
        break;
    }
    p.arrowOffset = arrowOffsetFor(p.side, hole, p.x, p.y, width, height, params);
    constexpr double kTolerance = 1e-6;
    // The 1e-6 tolerance keeps rounding from rejecting a bubble that exactly touches the margin. A
    // centred bubble lying over the hole does not fit.
    const bool inside = p.x >= minX - kTolerance && p.y >= minY - kTolerance &&
                        p.x + width <= bounds.right() - m + kTolerance &&
                        p.y + height <= bounds.bottom() - m + kTolerance;
    p.fits = inside && !rectOverlapsHole(p.rect(), hole);
    return p;
}

BubblePlacement placeBubble(const QRectF& bounds, const Hole& hole, double width, double height,
                            const BubbleParams& params) {
    if (hole.empty()) return placeBubbleOnSide(bounds, hole, width, height, kCentred, params);
    const double m = params.margin;
    const double g = params.gap;
    // Each entry is the free space between the hole, plus the gap, and the margin on that side; it
    // is negative when the hole is too close to that edge.
    const double room[4] = {
        bounds.bottom() - m - (hole.y + hole.height + g),  // below
        hole.y - g - (bounds.top() + m),                    // above
        bounds.right() - m - (hole.x + hole.width + g),     // right
        hole.x - g - (bounds.left() + m),                   // left
    };
    std::array<int, 4> order{};
    // Vertical sides are tried first, roomier first, then the horizontal ones; ties go to below
    // and to right.
    order[0] = room[kAbove] > room[kBelow] ? kAbove : kBelow;
    order[1] = order[0] == kAbove ? kBelow : kAbove;
    order[2] = room[kLeft] > room[kRight] ? kLeft : kRight;
    order[3] = order[2] == kLeft ? kRight : kLeft;

    for (int side : order) {
        const BubblePlacement p = placeBubbleOnSide(bounds, hole, width, height, side, params);
        if (p.fits) return p;
    }
    // When no side fits, the side with the least shortfall of room against the bubble's extent
    // wins, the earlier one on a tie. Example: room below of 50 with height 80 scores -30, and
    // room right of 120 with width 200 scores -80, so below wins.
    int best = order[0];
    double bestScore = 0.0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const int side = order[i];
        const double score = room[side] - ((side == kBelow || side == kAbove) ? height : width);
        if (i == 0 || score > bestScore) {
            best = side;
            bestScore = score;
        }
    }
    BubblePlacement p = placeBubbleOnSide(bounds, hole, width, height, best, params);
    const double minX = bounds.left() + m;
    const double minY = bounds.top() + m;
    // The fallback is then pushed inside the margins on both axes, even over the hole, and its
    // arrow is recomputed for the new position.
    p.x = std::clamp(p.x, minX, std::max(minX, bounds.right() - m - width));
    p.y = std::clamp(p.y, minY, std::max(minY, bounds.bottom() - m - height));
    p.arrowOffset = arrowOffsetFor(p.side, hole, p.x, p.y, width, height, params);
    p.fits = false;
    return p;
}

Footer bubbleFooterMetrics(int index, int count, bool withNext, const QString& nextText, const QString& skipText,
                           const QString& counterFormat) {
    Footer f;
    // The counter appears only when index and count are at least 1; with the default format, 3 and
    // 7 give "3 / 7".
    if (index >= 1 && count >= 1) {
        const QString format = counterFormat.isEmpty() ? QStringLiteral("%1 / %2") : counterFormat;
        f.counter = format.arg(index).arg(count);
    }
    const QFontMetricsF counterMetrics(appFontAt(11, 500));
    const QFontMetricsF buttonMetrics(appFontAt(12, 600));
    f.counterWidth = f.counter.isEmpty() ? 0.0 : counterMetrics.horizontalAdvance(f.counter);
    f.skipWidth = skipText.isEmpty() ? 0.0 : buttonMetrics.horizontalAdvance(skipText);
    // The next button adds 28 px of padding to its text width.
    f.nextWidth = withNext ? buttonMetrics.horizontalAdvance(nextText) + 28.0 : 0.0;
    // The row is 28 px tall with a next button and 0 when there is nothing to show. Otherwise it
    // is the button font's height, rounded up.
    if (withNext)
        f.rowHeight = 28.0;
    else if (f.counter.isEmpty() && skipText.isEmpty())
        f.rowHeight = 0.0;
    else
        f.rowHeight = std::ceil(buttonMetrics.height());
    return f;
}

std::pair<double, int> layoutBubbleText(const QString& text, const QFont& font, double lineWidth, QPainter* painter,
                                        const QPointF& origin) {
    QTextLayout layout(text, font);
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    // Lines sit h + 4 apart, and the height leaves out the spacing after the last line, so three
    // lines of a 16 px font give 3 x 20 - 4 = 56.
    const double h = QFontMetricsF(font).height();
    int lines = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(lineWidth, 0.0));
        line.setPosition(QPointF(0.0, lines * (h + 4.0)));
        ++lines;
    }
    layout.endLayout();
    // Without a painter the call only measures.
    if (painter) layout.draw(painter, origin);
    return {lines > 0 ? lines * (h + 4.0) - 4.0 : 0.0, lines};
}

double balancedTextWidth(const QString& text, const QFont& font, double maxWidth) {
    auto linesAt = [&](double width) { return layoutBubbleText(text, font, width).second; };
    // Finds the narrowest width that keeps the line count reached at maxWidth, so wrapped lines
    // fill evenly instead of leaving a short last line.
    const int n = linesAt(maxWidth);
    double lo = std::max(0.4 * maxWidth, 40.0);
    // The search floor is 40 % of maxWidth but at least 40 px; if the floor already keeps the line
    // count, it is the answer.
    if (linesAt(lo) <= n) return lo;
    // Bisection on whole pixels keeps lo giving more lines than n and maxWidth giving n, until the
    // two are within 1 px. For example, from 120 and 300 the first probe is 210.
    while (maxWidth - lo > 1.0) {
        const double mid = std::floor((maxWidth + lo) / 2.0);
        if (linesAt(mid) > n)
            lo = mid;
        else
            maxWidth = mid;
    }
    return maxWidth;
}

}  // namespace Sonvari::TourLayout
