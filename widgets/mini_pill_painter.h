#pragma once
// The look of the mini pill (92 x 32, always on top): a dark rounded pill with
// a status dot or adopt mark and the gain in dB. The pill widget calls this
// from its paint event.
#include <QColor>
#include <QRect>

class QPainter;

// adoptMark: 0 none, 1 waiting for sound (a ring), 2 volume kept (a check).
void paintMiniPill(QPainter& painter, const QRect& rect, float gainDb, bool active, int adoptMark);

// The dot's colour: green for a cut of 0.5 dB or more, amber for a boost of
// 0.5 dB or more, blue in between, grey when processing is off.
QColor miniPillStatusColor(float gainDb, bool active);
