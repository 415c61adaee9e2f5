/*
 * Cuts outside text to a length without splitting a surrogate pair, and flattens it to one log
 * line.
 */
#include "app/plain_text.h"

QString cutText(const QString& text, qsizetype n) {
    if (text.size() <= n) return text;
    if (n <= 0) return QString();
    qsizetype cut = n;
    // With n = 3 and a pair starting at index 2, unit 2 is a high surrogate, so only 2 units are
    // kept.
    if (text.at(cut - 1).isHighSurrogate()) --cut;
    return text.left(cut);
}

QString oneLogLine(const QString& text, qsizetype maxUnits) {
    QString line = cutText(text, maxUnits);
    for (QChar& c : line) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    return line;
}
