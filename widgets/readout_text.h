#pragma once
// The readouts' numbers and the lines of text laid over the ring.
#include <QString>

class QLabel;
class LufsRing;

// One decimal, never "-0.0": a value that rounds to zero reads 0.0.
QString oneDecimal(float value);
// A gain with its sign: "+1.3", "-2.0", and "+0.0" for what rounds to zero.
QString signedOneDecimal(float value);

// Sets a label's text and style sheet, each only when it changed: a style
// sheet makes Qt re-polish the label (style, palette, font, layout), which
// the 100 ms tick must not pay for an unchanged look.
void setLabelLook(QLabel* label, const QString& text, const QString& styleSheet);

// The same for a line laid over the ring: when the text is wider than the
// room inside the ring's track at the line's height (measured with the
// label's font), the style's font size is taken down a pixel at a time until
// it fits; the style's own size stays where the text fits. A hidden label is
// measured when it shows.
void setRingLine(QLabel* label, const QString& text, const QString& styleSheet, const LufsRing* ring);
