#pragma once
// The comment box of the rating card and the rate page: plain text of 12 px,
// no document margin, Tab moves the focus, a vertical scroll bar when needed.
// Text beyond the limit is cut while typing, with the cursor kept where it
// was, and never inside a surrogate pair.
#include <QColor>
#include <QString>

class QPlainTextEdit;
class QWidget;

namespace Sonvari {

QPlainTextEdit* makeCommentBox(const QString& placeholder, int maxChars, QWidget* parent);
// Three lines high plus `extraHeight`, with the placeholder in the given
// colour in every colour group. After the box's style sheet is set.
void setCommentBoxLook(QPlainTextEdit* box, int extraHeight, const QColor& placeholder);

}  // namespace Sonvari
