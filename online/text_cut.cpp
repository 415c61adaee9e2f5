/*
 * Cuts text to n UTF-16 units, stepping back one unit rather than keeping a lone high surrogate.
 */
#include "online/text_cut.h"

namespace Sonvari {

QString cutTextUnits(const QString& text, qsizetype n) {
    if (text.size() <= n) return text;
    if (n <= 0) return QString();
    qsizetype cut = n;
    if (text.at(cut - 1).isHighSurrogate()) --cut;
    return text.left(cut);
}

}  // namespace Sonvari
