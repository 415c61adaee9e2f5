#pragma once
// Small rules for text that comes from outside (server replies, pasted text):
// cutting it to a length and making it fit one log line.
#include <QString>

// The first n UTF-16 units of text, one less when the cut would split a
// surrogate pair; the whole text when it is not longer than n.
QString cutText(const QString& text, qsizetype n);

// The text as one log line: line breaks, other control characters and the
// Unicode line and paragraph separators become a space each, then the result
// is cut to at most `maxUnits` UTF-16 units (as cutText does).
QString oneLogLine(const QString& text, qsizetype maxUnits = 200);
