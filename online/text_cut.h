#pragma once
// Cutting outside text to a length in UTF-16 units, as the limits of feeds,
// comments and log lines count it, without ever splitting a surrogate pair.
#include <QString>

namespace Sonvari {

// The first n UTF-16 units of text, one less when the cut would split a pair.
QString cutTextUnits(const QString& text, qsizetype n);

}  // namespace Sonvari
