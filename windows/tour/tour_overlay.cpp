/*
 * Draws a full-window overlay for a guided tour. It dims the window except for a rounded spotlight
 * hole around the step's widgets, pulses a ring around that hole, and paints a speech bubble
 * holding the caption, step counter, Skip and Next. showStep records the previous hole and bubble
 * so that paintEvent can morph the hole and either glide or cross-fade the bubble. Each animated
 * value is computed from now() and the start times morphStart, fadeInStart, bubbleStart and
 * fadeOutStart. A precise timer drives animationTick, which repaints every 16 ms while something
 * moves, every 33 ms around the ring only when idle, or stops. paintEvent stores the bubble and
 * button rects that the mouse handlers hit-test, and an application event filter turns Escape,
 * Return, Enter, Right and Space into skipRequested or nextRequested.
 */
#include "windows/tour/tour_overlay.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/i18n_tables.h"
#include "app/ui_preview_options.h"
#include "platform/sysparams.h"
#include "windows/tour/tour_overlay_impl.h"
#include "widgets/theme.h"

using Sonvari::TourLayout::Hole;
namespace tl = Sonvari::TourLayout;

namespace {

// Used for the ring's pulse cosine and for the sine dip of the spotlight during long jumps.
constexpr double kPi = 3.14159265358979323846;
const QColor kDim(1, 4, 9);
const QColor kBubbleFill(0x1a, 0x1f, 0x27);
const QColor kBubbleBorder(0x36, 0x3d, 0x47);
const QColor kCaption(0xe6, 0xed, 0xf3);
const QColor kCounter(0x6e, 0x76, 0x81);
const QColor kSkip(0x8b, 0x94, 0x9e);
const QColor kNextHover(0x79, 0xc0, 0xff);

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// A duration in a divisor is never below 1 ms.
double progress(double elapsed, double length) { return clamp01(elapsed / std::max(length, 1.0)); }

// Returns a copy with the alpha clamped to [0, 1], so callers can pass products of several factors
// without range checks.
QColor withAlpha(const QColor& c, double alpha) {
    QColor out = c;
    out.setAlphaF(static_cast<float>(clamp01(alpha)));
    return out;
}

// The system's highlight colour while high contrast is on.
bool highContrastHighlight(QColor& colour) {
    // The struct is zero-initialised with cbSize set as the Win32 call requires. The function
    // returns false and leaves `colour` untouched when the query fails or high contrast is off.
    HIGHCONTRASTW hc{};
    hc.cbSize = sizeof hc;
    if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) || !(hc.dwFlags & HCF_HIGHCONTRASTON))
        return false;
    const DWORD c = GetSysColor(COLOR_HIGHLIGHT);
    // GetSysColor returns a COLORREF; the three macros unpack its red, green and blue bytes.
    colour = QColor(GetRValue(c), GetGValue(c), GetBValue(c));
    return true;
}

bool reducedMotionWanted() {
    // The environment override counts only when preview options are enabled and the variable is
    // exactly 1. Otherwise the system's client-area animation setting decides, and a failed query
    // counts as motion wanted.
    if (uiPreviewOptions().enabled && qEnvironmentVariableIntValue("SV_TOUR_REDUCED_MOTION") == 1) return true;
    BOOL animation = TRUE;
    return SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animation, 0) && !animation;
}

QRectF windowRectOf(const QWidget* w, const QWidget* window) {
    // The widget's origin mapped into window coordinates together with its own full size; clipping
    // by parent widgets is not applied.
    return QRectF(QPointF(w->mapTo(window, QPoint(0, 0))), QSizeF(w->size()));
}

// The bubble's outline, clockwise from the top-left corner, with the arrow on
// the edge that faces the hole.
QPainterPath bubblePath(const QRectF& r, double radius, int side, double o, double b, double c) {
    const double l = r.left();
    const double t = r.top();
    const double rt = r.right();
    const double bt = r.bottom();
    const double d = 2.0 * radius;
    // paintBubble passes c = 7 and b = 7, giving along = 7 - 1.6 = 5.4. The straight arrow sides
    // stop 1.6 px either side of the tip and 5.4 px out, and a quadratic curve whose control point
    // sits at the full length c rounds the tip.
    const double along = c - c * 1.6 / b;  // how far out the tip's rounding starts
    QPainterPath p;
    p.moveTo(l + radius, t);
    // A bubble below the hole carries its arrow on the top edge. The base spans o ± b, with o
    // measured from the left edge.
    if (side == tl::kBelow) {
        p.lineTo(l + o - b, t);
        p.lineTo(l + o - 1.6, t - along);
        p.quadTo(QPointF(l + o, t - c), QPointF(l + o + 1.6, t - along));
        p.lineTo(l + o + b, t);
    }
    p.lineTo(rt - radius, t);
    // Each corner is a quarter arc swept clockwise (negative angle); here it runs from 90° at the
    // top to 0° on the right.
    p.arcTo(QRectF(rt - d, t, d, d), 90, -90);
    // A bubble left of the hole points right, so the arrow sits on the right edge with o measured
    // from the top.
    if (side == tl::kLeft) {
        p.lineTo(rt, t + o - b);
        p.lineTo(rt + along, t + o - 1.6);
        p.quadTo(QPointF(rt + c, t + o), QPointF(rt + along, t + o + 1.6));
        p.lineTo(rt, t + o + b);
    }
    p.lineTo(rt, bt - radius);
    p.arcTo(QRectF(rt - d, bt - d, d, d), 0, -90);
    // The path runs clockwise, so the bottom-edge arrow is traced right to left.
    if (side == tl::kAbove) {
        p.lineTo(l + o + b, bt);
        p.lineTo(l + o + 1.6, bt + along);
        p.quadTo(QPointF(l + o, bt + c), QPointF(l + o - 1.6, bt + along));
        p.lineTo(l + o - b, bt);
    }
    p.lineTo(l + radius, bt);
    p.arcTo(QRectF(l, bt - d, d, d), 270, -90);
    // A bubble right of the hole has its arrow on the left edge, traced bottom to top.
    if (side == tl::kRight) {
        p.lineTo(l, t + o + b);
        p.lineTo(l - along, t + o + 1.6);
        p.quadTo(QPointF(l - c, t + o), QPointF(l - along, t + o - 1.6));
        p.lineTo(l, t + o - b);
    }
    p.lineTo(l, t + radius);
    p.arcTo(QRectF(l, t, d, d), 180, -90);
    p.closeSubpath();
    return p;
}

// Alpha of one stacked layer so that the layers add up to `e(n)` at distance n.
double layerAlpha(double en, double enNext) { return 1.0 - (1.0 - en) / (1.0 - enNext); }

// hovered and pressed use 0 for none, 1 for Next and 2 for Skip, matching the mouse handlers.
// nextOut and skipOut are optional receivers for the drawn hit rects.
struct BubblePaint {
    double alpha = 1.0;
    QPointF offset;
    QString next;
    QString skip;
    int hovered = 0;
    int pressed = 0;
    QColor accent;
    bool highContrast = false;
    QRectF* nextOut = nullptr;
    QRectF* skipOut = nullptr;
};

void paintBubble(QPainter& painter, const TovBubble& bubble, const BubblePaint& how) {
    // On this early return the out rects are not written, so callers must start them empty.
    if (!bubble.valid || how.alpha <= 0.002) return;
    const QRectF r = bubble.rect.translated(how.offset);
    painter.save();
    // Shadow, body and border reach full opacity at 15 % of alpha (for example, alpha 0.075 gives
    // 0.5). Only the text at the later setOpacity follows alpha itself.
    painter.setOpacity(clamp01(how.alpha / 0.15));
    painter.setPen(Qt::NoPen);
    // Soft shadow all round, then a denser band on the arrow's side.
    auto e1 = [](int n) { return n >= 17 ? 0.0 : 0.8 * std::pow(1.0 - (n - 0.5) * 0.0625, 2.0); };
    for (int n = 16; n >= 1; --n) {
        const double a = layerAlpha(e1(n), e1(n + 1));
        if (a <= 0.0) continue;
        painter.setBrush(withAlpha(kDim, a));
        // The corner radius grows with n so that each layer stays rounded around the body's
        // corners.
        painter.drawRoundedRect(r.adjusted(-n, -n, n, n), n + 8.0, n + 8.0);
    }
    // Centred bubbles (side 4) have no arrow, so they get no directional band.
    if (bubble.side >= tl::kBelow && bubble.side <= tl::kLeft) {
        // e2 runs from about 0.85 next to the edge down to 0 at 13 px.
        auto e2 = [](int n) { return n >= 13 ? 0.0 : 0.85 * (1.0 - std::pow((n - 0.5) / 12.0, 2.0)); };
        for (int n = 12; n >= 1; --n) {
            const double a = layerAlpha(e2(n), e2(n + 1));
            if (a <= 0.0) continue;
            // l insets the band from both ends of the edge and grows 0.9 px per layer, so the
            // dense band tapers short of the corners. For example, n = 1 gives l = 8.9.
            const double l = 0.9 * n + 8.0;
            QRectF band;
            switch (bubble.side) {
            // The band covers the body plus n px beyond the edge that faces the hole.
            case tl::kBelow: band = QRectF(r.left() + l, r.top() - n, r.width() - 2 * l, r.height() + n); break;
            case tl::kAbove: band = QRectF(r.left() + l, r.top(), r.width() - 2 * l, r.height() + n); break;
            case tl::kRight: band = QRectF(r.left() - n, r.top() + l, r.width() + n, r.height() - 2 * l); break;
            default: band = QRectF(r.left(), r.top() + l, r.width() + n, r.height() - 2 * l); break;
            }
            // A bubble narrower than 2l along that edge gives an inverted band, which is skipped.
            if (!(band.width() > 0.0) || !(band.height() > 0.0)) continue;
            painter.setBrush(withAlpha(kDim, a));
            painter.drawRoundedRect(band, 6.0, 6.0);
        }
    }
    painter.setBrush(kBubbleFill);
    painter.setPen(QPen(how.highContrast ? QColor(Qt::white) : kBubbleBorder, 1.0));
    // The outline is inset by half a pixel so the 1 px pen falls on pixel centres. The arrow
    // offset moves by the same 0.5 px to stay aligned with the inset rect.
    painter.drawPath(bubblePath(r.adjusted(0.5, 0.5, -0.5, -0.5), 7.5, bubble.side, bubble.arrowOffset - 0.5, 7.0, 7.0));

    // The footer is measured with the same strings and counter format that measureHeight uses, so
    // the drawn layout matches the reserved height.
    const tl::Footer footer = tl::bubbleFooterMetrics(bubble.index, bubble.count, bubble.withNext, how.next, how.skip,
                                                      i18n_tour::strings().tourCounter);
    const QFont captionFont = tl::appFontAt(13, 400);
    // A text width set by fitBubbleToFocus wins. Otherwise the column is the width minus 16 px
    // padding on each side.
    const double column = bubble.textWidth > 0.0 ? bubble.textWidth : r.width() - 32.0;
    const double captionHeight = tl::layoutBubbleText(bubble.text, captionFont, column).first;
    const double row = footer.rowHeight;
    // Content height is caption + 13 top + (row + 12) + 12 bottom, as in measureHeight. Half of
    // any spare height, floored, centres the content. Example: height 120, caption 40, row 28
    // gives 40 + 13 + 40 + 12 = 105, so extra = floor(15 / 2) = 7.
    const double extra =
        std::max(std::floor((r.height() - (captionHeight + 13.0 + (row > 0.0 ? row + 12.0 : 0.0) + 12.0)) / 2.0), 0.0);
    painter.setOpacity(clamp01(how.alpha));
    painter.setPen(kCaption);
    // This second layout call draws the text; the earlier call only measured it.
    tl::layoutBubbleText(bubble.text, captionFont, column, &painter, QPointF(r.left() + 16.0, r.top() + 13.0 + extra));

    QRectF nextRect;
    QRectF skipRect;
    if (row > 0.0) {
        // The row sits 12 px above the bottom edge, moved up by the same extra that moved the
        // caption down.
        const QRectF rowRect(r.left() + 16.0, r.bottom() - 12.0 - row - extra, r.width() - 32.0, row);
        if (!footer.counter.isEmpty()) {
            painter.setFont(tl::appFontAt(11, 500));
            painter.setPen(kCounter);
            // The counter box is 4 px wider than its measured width so rounding cannot clip the
            // text.
            painter.drawText(QRectF(rowRect.left(), rowRect.top(), footer.counterWidth + 4.0, row),
                             Qt::AlignLeft | Qt::AlignVCenter, footer.counter);
        }
        // Buttons are laid out right to left: Next at the right edge, then Skip 18 px to its left,
        // or at the edge when there is no Next.
        double x = rowRect.right();
        const QFont buttonFont = tl::appFontAt(12, 600);
        if (bubble.withNext) {
            nextRect = QRectF(x - footer.nextWidth, rowRect.top(), footer.nextWidth, 28.0);
            const bool hot = how.hovered == 1;
            // The fill appears only while hovered, with alpha 46 when also pressed and 26
            // otherwise.
            painter.setBrush(hot ? QColor(88, 166, 255, how.pressed == 1 ? 46 : 26) : QColor(Qt::transparent));
            painter.setPen(QPen(hot ? kNextHover : how.accent, 1.0));
            painter.drawRoundedRect(nextRect.adjusted(0.5, 0.5, -0.5, -0.5), 3.0, 3.0);
            painter.setFont(buttonFont);
            painter.setPen(kCaption);
            painter.drawText(nextRect, Qt::AlignCenter, how.next);
            x = nextRect.left() - 18.0;
        }
        if (!how.skip.isEmpty()) {
            skipRect = QRectF(x - footer.skipWidth, rowRect.top(), footer.skipWidth, row);
            painter.setFont(buttonFont);
            painter.setPen(how.hovered == 2 ? kCaption : kSkip);
            // The text box is 2 px wider on each side so the text is not clipped. The stored hit
            // rect is then grown 6 px all round to make it easier to click.
            painter.drawText(skipRect.adjusted(-2.0, 0.0, 2.0, 0.0), Qt::AlignRight | Qt::AlignVCenter, how.skip);
            skipRect = skipRect.adjusted(-6.0, -6.0, 6.0, 6.0);
        }
    }
    // Rects stay empty when there is no footer row or the button is not shown, so hit tests on
    // them fail.
    if (how.nextOut) *how.nextOut = nextRect;
    if (how.skipOut) *how.skipOut = skipRect;
    painter.restore();
}

}  // namespace

// ---- the state: clock, animation values, geometry ----

double TourOverlay::Impl::now() const {
    // A non-negative virtual time overrides the clock. Otherwise the result is milliseconds since
    // the clock started, or 0 before it starts.
    if (virtualTimeMs >= 0.0) return virtualTimeMs;
    return clock.isValid() ? static_cast<double>(clock.nsecsElapsed()) / 1e6 : 0.0;
}

double TourOverlay::Impl::opacityAt(double t) const {
    // While fading, opacity falls linearly from fadeOutLevel to 0 after fadeOutDelayMs. Otherwise
    // an eased fade-in runs from 0 to 1.
    if (fading) return (1.0 - progress(t - fadeOutStart - fadeOutDelayMs(), fadeOutMs())) * fadeOutLevel;
    return tl::easeInOutCubic(progress(t - fadeInStart, fadeInMs()));
}

double TourOverlay::Impl::morphProgress(double t) const {
    // When the previous step had no hole but an old bubble is leaving, the new hole waits 140 ms,
    // which is the outgoing bubble's fade length in paintEvent.
    const double delay = fromHole.empty() && outgoing.valid ? 140.0 : 0.0;
    return tl::easeInOutCubic(progress(t - morphStart - delay, reducedMotion ? 120.0 : 200.0));
}

// Hole to hole interpolates over 350 ms. Hole to none shrinks to 96 % and then vanishes. None to
// hole grows from 96 % to full size; at morph progress 0.5 the scale is 0.98.
Hole TourOverlay::Impl::shownHole(double t, const Hole& target) const {
    if (!showing) return Hole{};
    const bool fromEmpty = fromHole.empty();
    const bool toEmpty = target.empty();
    if (!fromEmpty && !toEmpty) {
        // Reduced motion jumps straight to the new hole.
        if (reducedMotion) return target;
        return tl::lerpHole(fromHole, target, tl::easeInOutCubic(progress(t - morphStart, 350.0)));
    }
    if (!fromEmpty) {
        const double p = morphProgress(t);
        return p >= 1.0 ? Hole{} : tl::scaleHole(fromHole, 1.0 - 0.04 * p);
    }
    if (!toEmpty) return tl::scaleHole(target, 1.0 - 0.04 * (1.0 - morphProgress(t)));
    return Hole{};
}

// Scales the ring's opacity and re-dims the hole during transitions. It fades in or out with the
// morph when a hole appears or disappears.
double TourOverlay::Impl::spotlightStrength(double t, const Hole& target) const {
    const bool fromEmpty = fromHole.empty();
    const bool toEmpty = target.empty();
    if (fromEmpty && toEmpty) return 1.0;
    if (fromEmpty) return morphProgress(t);
    if (toEmpty) return 1.0 - morphProgress(t);
    if (reducedMotion) return 1.0;
    const QPointF a = fromHole.centre();
    const QPointF b = target.centre();
    const double d = std::hypot(b.x() - a.x(), b.y() - a.y());
    // Worked values at halfway (q = 0.5): d = 180 gives e = 0.5 and strength 0.75; d = 210 gives
    // 0.5; d ≥ 350 gives e = c = 1 and strength 0.3.
    if (d <= 150.0) return 1.0;
    // A long jump dims the spotlight, by up to 70 % halfway through the move.
    const double q = clamp01((t - morphStart) / 350.0);
    const double e = clamp01((d - 150.0) / 60.0);
    const double c = clamp01((d - 250.0) / 100.0);
    return 1.0 - std::sin(kPi * q) * (0.2 * c + 0.5 * e);
}

void TourOverlay::Impl::ensureTimer() {
    // Under virtual time frames come from setVirtualTime, not the timer. A running timer is left
    // alone so its current interval is kept.
    if (virtualTimeMs >= 0.0 || !timer) return;
    if (!timer->isActive()) timer->start(16);
}

void TourOverlay::Impl::animationTick() {
    if (virtualTimeMs >= 0.0) {
        // Virtual time was switched on while ticking; the timer stops until real time returns.
        timer->stop();
        return;
    }
    const double t = now();
    bool animating = false;
    if (fading) {
        // Once the delay plus fade-out has elapsed, reset hides the overlay and ends this tick.
        if (t - fadeOutStart >= fadeOutDelayMs() + fadeOutMs()) {
            reset();
            return;
        }
        animating = true;
    } else {
        const double entrance = reducedMotion ? 120.0 : 440.0;
        // Each phase gets 32 ms (two frames) of slack so its final state is painted. 172 is the
        // 140 ms outgoing fade plus that slack.
        animating = t - fadeInStart < fadeInMs() + 32.0 || t - morphStart < (reducedMotion ? 0.0 : 350.0) + 32.0 ||
                    t - bubbleStart < entrance + 32.0 || (outgoing.valid && t - bubbleStart < 172.0);
    }
    // Comparing against the target hole from the last paint keeps frames coming while the target
    // widgets move or resize, even when no animation runs.
    const Hole target = holeRect();
    const bool moved = std::abs(target.x - lastTargetHole.x) > 0.01 || std::abs(target.y - lastTargetHole.y) > 0.01 ||
                       std::abs(target.width - lastTargetHole.width) > 0.01 ||
                       std::abs(target.height - lastTargetHole.height) > 0.01;
    if (animating || moved) {
        timer->setInterval(16);
        owner->update();
        return;
    }
    // When idle with a visible hole, only the ring pulses. The 12 px margin covers the glow rings,
    // which reach 7.5 px beyond the hole, plus their pen.
    if (!reducedMotion && !lastShownHole.empty()) {
        // Only the ring pulses now: about 30 frames a second of its area.
        timer->setInterval(33);
        const QRectF ring = lastShownHole.rect().adjusted(-12.0, -12.0, 12.0, 12.0);
        owner->update(ring.toAlignedRect());
        return;
    }
    // Nothing animates (reduced motion, or no hole), so the timer stops until ensureTimer is
    // called again.
    timer->stop();
}

// Returns the overlay to its hidden, idle state: flags cleared, application filter removed, focus
// handed back.
void TourOverlay::Impl::reset() {
    fading = false;
    showing = false;
    hovered = pressed = 0;
    passThrough = false;
    outgoing = TovBubble{};
    glide = false;
    nextRect = skipRect = paintedBubble = QRectF();
    lastTargetHole = lastShownHole = Hole{};
    if (timer) timer->stop();
    if (appFilterInstalled) {
        qApp->removeEventFilter(owner);
        appFilterInstalled = false;
    }
    if (owner->hasFocus()) {
        // Focus returns to the remembered widget only if it still exists and is visible and
        // enabled; otherwise the overlay just drops focus.
        QWidget* back = previousFocus.data();
        if (back && back->isVisible() && back->isEnabled())
            back->setFocus(Qt::OtherFocusReason);
        else
            owner->clearFocus();
    }
    previousFocus = nullptr;
    owner->hide();
}

Hole TourOverlay::Impl::holeRect() const {
    // The hole is the union of the anchor and each target that is visible and inside the window.
    if (!showing || !window) return Hole{};
    QRectF united;
    bool any = false;
    double targetRadius = -1.0;
    auto take = [&](QWidget* w) {
        if (!w || !w->isVisible() || !window->isAncestorOf(w)) return;
        const QRectF r = windowRectOf(w, window);
        united = any ? united.united(r) : r;
        any = true;
        // The first widget with a known radius (cornerRadiusOf gives -1 when unknown) sets the
        // hole's rounding.
        if (targetRadius < 0.0) targetRadius = tl::cornerRadiusOf(w);
    };
    take(anchor.data());
    for (const QPointer<QWidget>& w : targets) take(w.data());
    if (!any || !(united.width() > 0.0) || !(united.height() > 0.0)) return Hole{};

    Hole hole;
    if (step.circle) {
        // A circular step uses a square around the union's longer side plus 12 px, with a radius
        // of half that side. Example: a 30 × 20 union gives a 42 px circle.
        const double side = std::max(united.width(), united.height()) + 12.0;
        const QPointF c = united.center();
        hole = Hole{c.x() - side / 2.0, c.y() - side / 2.0, side, side, side / 2.0};
    } else {
        // Horizontal padding is always 7 px; vertical padding comes from the step, or 7 when the
        // step's value is negative.
        const double pv = step.padding >= 0.0 ? step.padding : 7.0;
        hole = Hole{united.x() - 7.0, united.y() - pv, united.width() + 14.0, united.height() + 2.0 * pv, 0.0};
        if (targetRadius < 0.0) targetRadius = 8.0;
        // Example: a 100 × 20 union with padding 7 and target radius 8 gives a 114 × 34 hole with
        // radius min(17, 7 + 8) = 15.
        hole.radius = std::min(std::min(hole.width, hole.height) / 2.0, std::min(pv, 7.0) + targetRadius);
        double containerRadius = 0.0;
        if (QWidget* container = tl::findRoundedContainer(anchor.data(), window, containerRadius)) {
            const QRectF box = windowRectOf(container, window);
            // Snapping to a rounded container happens only when the whole union lies inside it,
            // using a 10 px threshold and a 1 px inset.
            if (box.contains(united)) hole = tl::snapHoleToContainer(hole, box, containerRadius, 10.0, 1.0);
        }
    }
    // The 16 px window radius matches the dim path's corners. The clearance matches the ring's pen
    // width (3 in high contrast, else 2).
    return tl::clampHoleToOverlay(hole, QRectF(0.0, 0.0, owner->width(), owner->height()), 3.0, 16.0,
                                  highContrast ? 3.0 : 2.0);
}

QString TourOverlay::Impl::nextButtonText(bool last) const {
    const i18n_tour::Strings& t = i18n_tour::strings();
    // On the last step the done text is used when present. Custom texts apply only when both were
    // set.
    if (last && !t.tourDone.isEmpty()) return t.tourDone;
    if (customTexts) return customNext;
    return t.tourNext;
}

QString TourOverlay::Impl::skipButtonText(bool last) const {
    // The last step has no Skip. The empty string tells paintBubble and the footer width to leave
    // Skip out.
    if (last) return QString();
    if (customTexts) return customSkip;
    return i18n_tour::strings().tourSkip;
}

// Uses the same vertical budget as paintBubble (13 top, row plus 12 gap, 12 bottom), rounded up.
// Example: caption 36 and row 28 give 101.
double TourOverlay::Impl::measureHeight(double width) const {
    const tl::Footer footer =
        tl::bubbleFooterMetrics(step.index, step.count, step.withNext, nextButtonText(step.last),
                                skipButtonText(step.last), i18n_tour::strings().tourCounter);
    const double captionHeight = tl::layoutBubbleText(step.text, tl::appFontAt(13, 400), width - 32.0).first;
    const double row = footer.rowHeight;
    return std::ceil(captionHeight + 13.0 + (row > 0.0 ? row + 12.0 : 0.0) + 12.0);
}

double TourOverlay::Impl::bubbleHeightFor(double width) const {
    for (int i = 0; i < 3; ++i)
        if (!layoutKey.isEmpty() && std::abs(widths[i] - width) <= 0.01) return heights[i];
    return measureHeight(width);
}

void TourOverlay::Impl::prepareBubbleLayout() {
    const QString next = nextButtonText(step.last);
    const QString skip = skipButtonText(step.last);
    // Any change to caption, step position, Next presence, overlay width or button texts
    // invalidates the cached widths. Height is not in the key because every width here depends
    // only on the overlay width.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6")
                            .arg(step.text)
                            .arg(step.index)
                            .arg(step.count)
                            .arg(step.withNext ? 1 : 0)
                            .arg(owner->width())
                            .arg(next + QLatin1Char('|') + skip);
    if (key == layoutKey) return;
    layoutKey = key;

    const tl::Footer footer =
        tl::bubbleFooterMetrics(step.index, step.count, step.withNext, next, skip, i18n_tour::strings().tourCounter);
    // The narrowest width that fits the footer: a 24 px gap after a counter, the counter, Skip,
    // Next plus 18 px gap, and 32 px padding.
    const double footerMin = std::ceil((footer.counter.isEmpty() ? 0.0 : 24.0) + footer.counterWidth +
                                       footer.skipWidth + (step.withNext ? footer.nextWidth + 18.0 : 0.0) + 32.0);
    // maxW leaves a 10 px margin on each side but never drops below 120.
    const double maxW = std::max(owner->width() - 20.0, 120.0);
    // minW is at least 236 and the footer width, but never above maxW.
    const double minW = std::min(std::max(footerMin, 236.0), maxW);
    const double comfortable = std::max(std::min(maxW, 300.0), minW);

    const QFont font = tl::appFontAt(13, 400);
    auto linesAt = [&](double width) { return tl::layoutBubbleText(step.text, font, width).second; };
    // The width of the caption on one line, plus 32 px padding and 1 px of slack.
    const double oneLine = std::ceil(QFontMetricsF(font).horizontalAdvance(step.text)) + 33.0;
    double balanced = 0.0;
    if (oneLine <= comfortable) {
        // A caption that fits on one line within the comfortable width gets exactly that width,
        // but no less than minW.
        balanced = std::max(oneLine, minW);
    } else {
        // j is the line count at the comfortable width. If minW already gives j lines, hi starts
        // at minW and the search is skipped. Otherwise bisection finds, to within 1 px, the
        // narrowest width in [minW, comfortable] that still gives j lines.
        const int j = linesAt(comfortable - 32.0);
        const int k = linesAt(minW - 32.0);
        double hi = k > j ? comfortable : minW;
        double lo = minW;
        while (hi - lo > 1.0) {
            const double mid = std::floor((hi + lo) / 2.0);
            if (linesAt(mid - 32.0) > j)
                lo = mid;
            else
                hi = mid;
        }
        balanced = hi;
    }
    // Three candidates from narrowest to widest; bubbleFor tries them in this order.
    widths[0] = balanced;
    widths[1] = comfortable;
    widths[2] = maxW;
    for (int i = 0; i < 3; ++i) heights[i] = measureHeight(widths[i]);
}

TovBubble TourOverlay::Impl::bubbleFor(const Hole& hole) {
    TovBubble b;
    // A step without a caption gets an invalid bubble, and nothing is painted for it.
    if (!showing || step.text.isEmpty()) return b;
    prepareBubbleLayout();
    const double W = owner->width();
    const double H = owner->height();
    b.text = step.text;
    b.index = step.index;
    b.count = step.count;
    b.withNext = step.withNext;
    b.last = step.last;
    b.valid = true;

    // With no spotlight but a step rect wider than 40 px, the bubble is centred on that rect.
    if (hole.empty() && step.rect.width() > 40.0) {
        // No spotlight, but an area to point at: centred on it, at least as tall.
        const double width = std::min(W - 20.0, step.rect.width());
        // The bubble is at least 12 px taller than the step rect, or as tall as its content needs.
        const double height = std::max(std::ceil(step.rect.height()) + 12.0, bubbleHeightFor(width));
        const double y0 = step.rect.center().y() - height / 2.0;
        const double upper = std::max(H - 10.0 - height, 10.0);
        // y is kept within [10, H − 10 − height]; a bubble taller than the room is pinned at 10.
        // Example: H 600, height 100, centre-derived y0 560 gives y = 490.
        const double y = std::round(y0 > upper ? upper : std::max(y0, 10.0));
        const double x = std::round(step.rect.center().x() - width / 2.0);
        b.rect = QRectF(x, y, width, height);
        b.side = tl::kCentred;
        b.arrowOffset = 0.0;
        return b;
    }

    const QRectF bounds(0.0, 0.0, W, H);
    const tl::BubbleParams params;
    tl::BubblePlacement chosen;
    tl::BubblePlacement best;
    double bestOverlap = 0.0;
    bool found = false;
    // The first candidate width that fits wins. Failing that, the one overlapping the hole least
    // is kept, the earlier one on ties because the test is strict.
    for (int i = 0; i < 3; ++i) {
        const tl::BubblePlacement p = tl::placeBubble(bounds, hole, widths[i], bubbleHeightFor(widths[i]), params);
        if (p.fits) {
            chosen = p;
            found = true;
            break;
        }
        const QRectF overlap = p.rect().intersected(hole.rect());
        // intersected gives an empty rect when there is no overlap, so the area is 0.
        const double area = std::max(overlap.width(), 0.0) * std::max(overlap.height(), 0.0);
        if (i == 0 || area < bestOverlap) {
            best = p;
            bestOverlap = area;
        }
    }
    if (!found) chosen = best;
    b.rect = chosen.rect();
    b.side = chosen.side;
    b.arrowOffset = chosen.arrowOffset;
    b.textWidth = 0.0;
    // Only a fitting placement above or below the hole is widened across the focus area.
    if (chosen.fits && (chosen.side == tl::kBelow || chosen.side == tl::kAbove)) fitBubbleToFocus(b, hole, bounds);
    return b;
}

// Replaces the bubble with one spanning the focus area's width inside a 10 px margin, with text
// balanced for that width. It then grows the bubble away from the hole to clear controls it would
// cut. If any check fails, the bubble stays as placed.
void TourOverlay::Impl::fitBubbleToFocus(TovBubble& bubble, const Hole& hole, const QRectF& bounds) {
    QWidget* area = focus.data();
    if (!area || !area->isVisible() || !window) return;
    const QRectF inner = bounds.adjusted(10.0, 10.0, -10.0, -10.0);
    const QRectF I = windowRectOf(area, window).intersected(inner);
    // The bubble is widened only if it already overlaps the focus area.
    if (I.isEmpty() || !bubble.rect.intersects(I)) return;

    const QFont font = tl::appFontAt(13, 400);
    const double Wt = I.width();
    const double Et = tl::balancedTextWidth(bubble.text, font, Wt - 32.0);
    const double h0 = bubbleHeightFor(Et + 32.0);
    const bool above = bubble.side == tl::kAbove;
    // Above the hole, the bottom edge sits 16 px over the hole (the default bubble gap). Below,
    // the current top is kept.
    const double top = above ? hole.y - 16.0 - h0 : bubble.rect.top();
    QRectF candidate(I.left(), top, Wt, h0);

    QList<QRectF> obstacles;
    // Obstacles are visible buttons, combo boxes and non-empty labels inside the focus area that
    // do not touch the hole.
    for (QWidget* w : area->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        const auto* label = qobject_cast<QLabel*>(w);
        const bool counts = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                            (label && !label->text().isEmpty());
        if (!counts) continue;
        const QRectF r = windowRectOf(w, window);
        if (r.isEmpty() || tl::rectOverlapsHole(r, hole)) continue;
        obstacles.append(r);
    }
    // Up to three passes. Each pass finds obstacles cut by the far edge (top when above, bottom
    // when below) and moves that edge 6 px past the furthest one. Example below the hole: bottom
    // 200 and a control spanning 190 to 220 push the bottom by 26, to 226.
    for (int pass = 0; pass < 3; ++pass) {
        double push = 0.0;
        for (const QRectF& o : obstacles) {
            if (!(o.right() > candidate.left() && o.left() < candidate.right())) continue;
            if (above) {
                if (candidate.top() > o.top() && o.bottom() > candidate.top())
                    push = std::max(push, candidate.top() - (o.top() - 6.0));
            } else if (candidate.bottom() > o.top() && o.bottom() > candidate.bottom()) {
                push = std::max(push, o.bottom() + 6.0 - candidate.bottom());
            }
        }
        if (push <= 0.0) break;
        // Growing more than 60 px beyond the measured height abandons the fit.
        if (candidate.height() + push - h0 > 60.0) return;
        if (above)
            candidate.setTop(candidate.top() - push);
        else
            candidate.setHeight(candidate.height() + push);
    }
    constexpr double kTolerance = 1e-6;
    const bool inside = candidate.left() >= inner.left() - kTolerance && candidate.top() >= inner.top() - kTolerance &&
                        candidate.right() <= inner.right() + kTolerance &&
                        candidate.bottom() <= inner.bottom() + kTolerance;
    // The result must lie inside the inner bounds (to 1e-6 px) and clear the hole; otherwise the
    // original placement stands.
    if (!inside || tl::rectOverlapsHole(candidate, hole)) return;
    bubble.rect = candidate;
    bubble.textWidth = Et;
    // The arrow points at the hole's horizontal centre and stays 15 px from either end. The max
    // keeps the clamp range valid when the bubble is narrower than 30 px.
    bubble.arrowOffset = std::clamp(hole.centre().x() - candidate.left(), 15.0, std::max(candidate.width() - 15.0, 15.0));
}

// ---- the widget ----

TourOverlay::TourOverlay(QWidget* window) : QWidget(window), d(std::make_unique<Impl>()) {
    // owner and window are set first because every Impl method reaches the widget through them.
    d->owner = this;
    d->window = window;
    d->clock.start();
    // Reduced motion and high contrast are read once here; later changes to the system settings
    // are not picked up.
    d->reducedMotion = reducedMotionWanted();
    QColor highlight;
    d->highContrast = highContrastHighlight(highlight);
    // The system highlight replaces the accent only in high contrast; otherwise Impl's own default
    // accent remains.
    if (d->highContrast && highlight.isValid()) d->accent = highlight;

    setObjectName(QStringLiteral("svTourOverlay"));
    // No background is filled; paintEvent draws all of the dimming itself.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    // Mouse tracking lets hover effects work without a button held.
    setAttribute(Qt::WA_MouseTracking);
    // Strong focus lets showStep take keyboard focus from the window.
    setFocusPolicy(Qt::StrongFocus);
    if (window) {
        setGeometry(window->rect());
        // The filter on the window lets eventFilter follow its resizes.
        window->installEventFilter(this);
    }
    d->timer = new QTimer(this);
    // A precise timer keeps the 16 ms frame interval steady.
    d->timer->setTimerType(Qt::PreciseTimer);
    connect(d->timer, &QTimer::timeout, this, [this] { d->animationTick(); });
    hide();
}

TourOverlay::~TourOverlay() {
    // The application-wide filter is removed if it was installed; qApp may already be gone during
    // shutdown.
    if (d->appFilterInstalled && qApp) qApp->removeEventFilter(this);
}

bool TourOverlay::showingStep() const { return d->showing; }
bool TourOverlay::fadingOut() const { return d->fading; }

void TourOverlay::showStep(const TourStepView& step) {
    const double t = d->now();
    const bool live = isVisible() && d->showing && !d->fading;
    // Computed before the step is replaced, so it describes the outgoing step's widgets.
    const Hole oldTarget = d->holeRect();
    TovBubble oldBubble;
    Hole from;
    // Live step: the current animated hole becomes the morph origin, and the current bubble is
    // kept to glide or fade out.
    if (live) {
        from = d->shownHole(t, oldTarget);
        oldBubble = d->bubbleFor(oldTarget);
    } else if (isVisible() && d->showing && d->fading) {
        from = d->shownHole(t, oldTarget);
        // opacityAt runs while fading is still true, so it returns the fade-out level. The fade-in
        // start is then set back so that its linear progress equals that level. Example: opacity
        // 0.5 with a 200 ms fade-in puts fadeInStart 100 ms in the past.
        d->fadeInStart = t - d->opacityAt(t) * d->fadeInMs();
    } else {
        // Hidden overlay: fade in from now. from stays empty, so the hole grows in rather than
        // morphing.
        d->fadeInStart = t;
    }
    d->fading = false;
    // An unchanged caption lets the bubble glide to its new place instead of fading.
    const bool sameCaption = oldBubble.valid && step.text == oldBubble.text;

    d->step = step;
    d->anchor = step.anchor;
    d->focus = step.focus;
    d->targets.clear();
    for (QWidget* w : step.targets) d->targets.append(QPointer<QWidget>(w));
    d->showing = true;
    d->fromHole = from;
    d->morphStart = t;
    d->glide = false;
    d->outgoing = TovBubble{};

    if (sameCaption) {
        const TovBubble next = d->bubbleFor(d->holeRect());
        // The glide is used only when the bubble keeps its side. Otherwise the old bubble fades
        // out while the new one enters.
        if (next.valid && next.side == oldBubble.side) {
            d->glide = true;
            d->glideRect = oldBubble.rect;
            d->glideArrowOffset = oldBubble.arrowOffset;
        } else {
            d->outgoing = oldBubble;
            d->bubbleStart = t;
        }
    } else {
        // With a new caption, the old bubble fades out only if it was on screen.
        if (live && oldBubble.valid) d->outgoing = oldBubble;
        d->bubbleStart = t;
    }
    d->hovered = d->pressed = 0;
    d->nextRect = d->skipRect = QRectF();

    // Geometry is re-synced and the overlay raised above any widgets added since the last step.
    if (d->window) setGeometry(d->window->rect());
    raise();
    if (isHidden()) show();
    // The application filter sees key events for every widget, so keys are caught wherever focus
    // sits.
    if (!d->appFilterInstalled) {
        qApp->installEventFilter(this);
        d->appFilterInstalled = true;
    }
    if (!hasFocus()) {
        QWidget* current = QApplication::focusWidget();
        // The widget to return focus to is remembered only on taking focus, and only if it belongs
        // to the tour's window and is not the overlay itself.
        if (current && current != this && current->window() == d->window.data()) d->previousFocus = current;
        setFocus(Qt::OtherFocusReason);
    }

    // Qt 6.4 has no announcement event: the focused overlay takes the caption
    // as its name and raises an alert, which screen readers read out.
    const tl::Footer footer = tl::bubbleFooterMetrics(step.index, step.count, false, QString(), QString(),
                                                      i18n_tour::strings().tourCounter);
    setAccessibleName(step.text);
    setAccessibleDescription(footer.counter);
    // The alert is raised only when assistive technology is active and there is a caption to read.
    if (QAccessible::isActive() && !step.text.isEmpty()) {
        QAccessibleEvent alert(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
    d->ensureTimer();
    update();
}

void TourOverlay::fadeOut() {
    if (!isVisible() || d->fading) return;
    const double t = d->now();
    // The fade-out starts from the current opacity, so a fade-out during the fade-in does not
    // jump. At opacity 0 the overlay resets at once.
    d->fadeOutLevel = d->opacityAt(t);
    d->hovered = d->pressed = 0;
    d->fadeOutStart = t;
    d->fading = true;
    // Cleared rects make clicks during the fade-out hit nothing.
    d->nextRect = d->skipRect = QRectF();
    if (d->fadeOutLevel <= 0.0) {
        d->reset();
        return;
    }
    d->ensureTimer();
    update();
}

// Non-negative seconds freeze the clock at that time and stop the timer. A negative value returns
// to the real clock.
void TourOverlay::setVirtualTime(double seconds) {
    if (seconds < 0.0) {
        if (d->virtualTimeMs >= 0.0) {
            // Running animations continue on the real clock without a jump.
            const double real = static_cast<double>(d->clock.nsecsElapsed()) / 1e6;
            const double delta = real - d->virtualTimeMs;
            // Shifting each start time by (real − virtual) keeps every elapsed value unchanged.
            // Example: virtual 1000, real 5000 gives delta 4000, so morphStart 900 becomes 4900
            // and 100 ms remain elapsed.
            d->morphStart += delta;
            d->fadeInStart += delta;
            d->bubbleStart += delta;
            d->fadeOutStart += delta;
        }
        d->virtualTimeMs = -1.0;
        if (isVisible()) d->ensureTimer();
        return;
    }
    d->virtualTimeMs = seconds * 1000.0;
    d->timer->stop();
    // A virtual time past the end of the fade-out resets, as animationTick would.
    if (d->fading && d->virtualTimeMs >= d->fadeOutStart + d->fadeOutDelayMs() + d->fadeOutMs()) {
        d->reset();
        return;
    }
    update();
}

void TourOverlay::settleAnimations() {
    if (d->fading) {
        d->reset();
        return;
    }
    d->outgoing = TovBubble{};
    d->glide = false;
    // Start times moved 10⁷ ms into the past make every progress value evaluate to 1.
    const double settled = d->now() - 1e7;
    d->morphStart = d->fadeInStart = d->bubbleStart = settled;
    update();
}

void TourOverlay::setButtonTexts(const QString& next, const QString& skip) {
    d->customNext = next;
    d->customSkip = skip;
    // Custom texts apply only when both are non-empty; the cleared key forces the bubble widths to
    // be re-measured.
    d->customTexts = !next.isEmpty() && !skip.isEmpty();
    d->layoutKey.clear();
    update();
}

// The union of the last painted bubble, the outgoing bubble during its 140 ms fade, and the bubble
// the current step would place. Empty when nothing is showing.
QRectF TourOverlay::bubbleArea() const {
    if (!isVisible() || !d->showing) return QRectF();
    QRectF area = d->paintedBubble;
    if (d->outgoing.valid && d->now() - d->bubbleStart < 140.0) area = area.united(d->outgoing.rect);
    if (!d->fading) {
        const TovBubble b = d->bubbleFor(d->holeRect());
        if (b.valid) area = area.united(b.rect);
    }
    return area;
}

// ---- input ----

bool TourOverlay::eventFilter(QObject* watched, QEvent* event) {
    // Resizes are handled before the visibility checks, so the overlay tracks the window even
    // while hidden, and cached widths are dropped.
    if (watched == d->window.data() && event->type() == QEvent::Resize) {
        setGeometry(d->window->rect());
        d->layoutKey.clear();
    }
    if (!isVisible() || d->fading) return false;
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Only keys aimed at widgets in the tour's window are taken.
    if (!widget || widget->window() != d->window.data()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Right:
    case Qt::Key_Space:
        break;
    default:
        return false;
    }
    if (type == QEvent::ShortcutOverride) {
        // Accepting ShortcutOverride stops window shortcuts from claiming these keys, so the
        // KeyPress that follows is delivered.
        event->accept();
        return true;
    }
    // The overlay's own KeyPress already goes to keyPressEvent by normal delivery; returning false
    // avoids handling it twice.
    if (widget == this) return false;
    // Key presses on other widgets are handled here and swallowed.
    keyPressEvent(key);
    return true;
}

void TourOverlay::keyPressEvent(QKeyEvent* event) {
    if (!isVisible() || !d->showing) {
        event->ignore();
        return;
    }
    // Every key is accepted while a step shows, so none reach the window; during a fade-out
    // nothing is emitted.
    event->accept();
    if (d->fading) return;
    switch (event->key()) {
    case Qt::Key_Escape:
        emit skipRequested();
        break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Right:
        // Auto-repeat is ignored, so holding a key advances only one step.
        if (!event->isAutoRepeat()) emit nextRequested();
        break;
    default:
        break;
    }
}

bool TourOverlay::focusNextPrevChild(bool next) {
    // Tab and Backtab keep focus on the overlay while a step is shown.
    if (isVisible() && d->showing && !d->fading) return true;
    return QWidget::focusNextPrevChild(next);
}

void TourOverlay::mouseMoveEvent(QMouseEvent* event) {
    // During a pass-through drag, moves are ignored so they reach the window.
    if (d->passThrough && (event->buttons() & Qt::LeftButton)) {
        event->ignore();
        return;
    }
    const QPointF at = event->position();
    // Next is tested before Skip, giving 1, 2 or 0.
    const int hit = d->nextRect.contains(at) ? 1 : (d->skipRect.contains(at) ? 2 : 0);
    if (hit != d->hovered) {
        d->hovered = hit;
        setCursor(hit ? Qt::PointingHandCursor : Qt::ArrowCursor);
        // Only the bubble plus 4 px is repainted.
        update(d->paintedBubble.adjusted(-4, -4, 4, 4).toAlignedRect());
    }
    event->accept();
}

void TourOverlay::mousePressEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    int hit = 0;
    // Only an unfaded left press can hit a button.
    if (event->button() == Qt::LeftButton && !d->fading)
        hit = d->nextRect.contains(at) ? 1 : (d->skipRect.contains(at) ? 2 : 0);
    if (hit != 0) {
        d->pressed = hit;
        update(d->paintedBubble.adjusted(-4, -4, 4, 4).toAlignedRect());
    } else if (at.y() < 44.0 && !d->paintedBubble.contains(at)) {
        // The title strip stays draggable: a press there (outside the bubble)
        // goes on to the window.
        d->passThrough = event->button() == Qt::LeftButton;
        // passThrough is set only for the left button, and the matching release clears it.
        event->ignore();
        return;
    }
    // Any other press is consumed, so the window beneath stays blocked.
    event->accept();
}

void TourOverlay::mouseReleaseEvent(QMouseEvent* event) {
    if (d->passThrough) {
        d->passThrough = false;
        event->ignore();
        return;
    }
    event->accept();
    const int was = d->pressed;
    d->pressed = 0;
    if (was == 0) return;
    update(d->paintedBubble.adjusted(-4, -4, 4, 4).toAlignedRect());
    if (event->button() != Qt::LeftButton || d->fading) return;
    const QPointF at = event->position();
    // A click counts only if released over the same button that was pressed, using rects from the
    // latest paint.
    if (was == 1 && d->nextRect.contains(at)) emit nextRequested();
    if (was == 2 && d->skipRect.contains(at)) emit skipRequested();
}

// Double-clicks and wheel events are swallowed so they do not reach the window.
void TourOverlay::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void TourOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }

void TourOverlay::leaveEvent(QEvent*) {
    if (d->hovered == 0) return;
    d->hovered = 0;
    unsetCursor();
    update(d->paintedBubble.adjusted(-4, -4, 4, 4).toAlignedRect());
}

// ---- painting ----

void TourOverlay::paintEvent(QPaintEvent*) {
    const double t = d->now();
    const double a = d->opacityAt(t);
    const Hole target = d->holeRect();
    const Hole shown = d->shownHole(t, target);
    // Stored for animationTick's movement check and its ring-only repaint.
    d->lastTargetHole = target;
    d->lastShownHole = shown;
    d->nextRect = d->skipRect = d->paintedBubble = QRectF();
    // Rects were cleared just above, so nothing is clickable while nothing is drawn.
    if (a <= 0.002 || !d->showing) return;

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const bool holeVisible = shown.width >= 0.5 && shown.height >= 0.5;
    // Dim alpha is 180/255, or 205/255 in high contrast, scaled by the overlay's opacity.
    const double dimAlpha = (d->highContrast ? 205.0 : 180.0) / 255.0 * a;

    QPainterPath dim;
    // The odd-even fill cuts the hole out of the rounded window rect.
    dim.setFillRule(Qt::OddEvenFill);
    dim.addRoundedRect(QRectF(rect()), 16.0, 16.0);
    if (holeVisible) dim.addRoundedRect(shown.rect(), shown.radius, shown.radius);
    p.fillPath(dim, withAlpha(kDim, dimAlpha));

    if (holeVisible) {
        const double o = d->spotlightStrength(t, target);
        // Partial strength re-dims the hole: at o = 0.3 it is filled with 70 % of the dim alpha.
        if (o < 1.0) {
            QPainterPath hole;
            hole.addRoundedRect(shown.rect(), shown.radius, shown.radius);
            p.fillPath(hole, withAlpha(kDim, dimAlpha * (1.0 - o)));
        }
        // pulse runs 0 → 1 → 0 every 2800 ms; under reduced motion it is fixed at 0.6.
        const double pulse = d->reducedMotion ? 0.6 : 0.5 - 0.5 * std::cos(2.0 * kPi * t / 2800.0);
        p.setBrush(Qt::NoBrush);
        if (!d->highContrast) {
            p.save();
            QPainterPath clip;
            clip.addRoundedRect(QRectF(rect()), 16.0, 16.0);
            // The glow is clipped to the window's 16 px rounded corners.
            p.setClipPath(clip);
            for (int n = 6; n >= 1; --n) {
                // Six 1 px glow rings sit 2.5 to 7.5 px out. Their alpha falls with k², from k ≈
                // 0.917 at n = 1 to k ≈ 0.083 at n = 6.
                const double k = 1.0 - (n - 0.5) / 6.0;
                const double alpha = (pulse * 0.09 + 0.07) * o * a * k * k;
                p.setPen(QPen(withAlpha(d->accent, alpha), 1.0));
                const double grow = n + 1.5;
                p.drawRoundedRect(shown.rect().adjusted(-grow, -grow, grow, grow), grow + shown.radius,
                                  grow + shown.radius);
            }
            p.restore();
        }
        const double w = d->highContrast ? 3.0 : 2.0;
        const double u = d->highContrast ? 1.0 : 0.8 + 0.2 * pulse;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(withAlpha(d->accent, o * a * u), w));
        // The ring is centred half a pen width outside the hole so its inner edge meets the hole.
        // Its radius grows by the same half width to stay concentric.
        p.drawRoundedRect(shown.rect().adjusted(-w / 2.0, -w / 2.0, w / 2.0, w / 2.0), w / 2.0 + shown.radius,
                          w / 2.0 + shown.radius);
    }

    // During a fade-out the bubbles fade over 120 ms (60 under reduced motion), on top of the
    // overlay's opacity.
    const double f = d->fading ? 1.0 - tl::easeInOutCubic(progress(t - d->fadeOutStart, d->reducedMotion ? 60.0 : 120.0))
                               : 1.0;
    if (d->outgoing.valid) {
        // The outgoing bubble fades out over 140 ms after bubbleStart, eased.
        const double q = clamp01(1.0 - (t - d->bubbleStart) / 140.0);
        if (q > 0.0) {
            BubblePaint how;
            how.alpha = f * a * tl::easeInOutCubic(q);
            how.next = d->nextButtonText(d->outgoing.last);
            how.skip = d->skipButtonText(d->outgoing.last);
            how.accent = d->accent;
            how.highContrast = d->highContrast;
            paintBubble(p, d->outgoing, how);
        }
    }

    // Placed for the target hole, not the animated one, so the bubble does not move with the
    // morph.
    TovBubble bubble = d->bubbleFor(target);
    if (!bubble.valid) return;
    BubblePaint how;
    double entrance = 1.0;
    if (d->glide) {
        // The glide interpolates rect and arrow over the same 350 ms eased curve as the hole.
        const double u = d->reducedMotion ? 1.0 : tl::easeInOutCubic(progress(t - d->morphStart, 350.0));
        const QRectF to = bubble.rect;
        const QRectF from = d->glideRect;
        bubble.rect = QRectF(from.x() + (to.x() - from.x()) * u, from.y() + (to.y() - from.y()) * u,
                             from.width() + (to.width() - from.width()) * u,
                             from.height() + (to.height() - from.height()) * u);
        bubble.arrowOffset = d->glideArrowOffset + (bubble.arrowOffset - d->glideArrowOffset) * u;
    } else {
        // The entrance waits 220 ms and then fades in over 220 ms; reduced motion has no delay and
        // a 120 ms fade.
        entrance = tl::easeInOutCubic(progress(t - d->bubbleStart - (d->reducedMotion ? 0.0 : 220.0),
                                               d->reducedMotion ? 120.0 : 220.0));
        // The bubble starts 6 px toward the hole, or 3 px low when centred, and slides back as the
        // entrance completes.
        const double v = d->reducedMotion ? 0.0 : 6.0 * (1.0 - entrance);
        switch (bubble.side) {
        case tl::kBelow: how.offset = QPointF(0.0, -v); break;
        case tl::kAbove: how.offset = QPointF(0.0, v); break;
        case tl::kRight: how.offset = QPointF(-v, 0.0); break;
        case tl::kLeft: how.offset = QPointF(v, 0.0); break;
        default: how.offset = QPointF(0.0, v / 2.0); break;
        }
    }
    how.alpha = f * a * entrance;
    how.next = d->nextButtonText(bubble.last);
    how.skip = d->skipButtonText(bubble.last);
    how.hovered = d->hovered;
    how.pressed = d->pressed;
    how.accent = d->accent;
    how.highContrast = d->highContrast;
    QRectF nextRect;
    QRectF skipRect;
    how.nextOut = &nextRect;
    how.skipOut = &skipRect;
    paintBubble(p, bubble, how);
    // Recorded with the entrance offset so hover repaints and pass-through checks use the drawn
    // position.
    if (how.alpha > 0.002) d->paintedBubble = bubble.rect.translated(how.offset);
    // Button rects are published only when the bubble is almost fully opaque and not fading, so a
    // bubble still appearing cannot be clicked.
    if (how.alpha > 0.98 && !d->fading) {
        d->nextRect = nextRect;
        d->skipRect = skipRect;
    }
}
