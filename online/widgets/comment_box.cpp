/*
 * Builds the plain-text comment box that the rating card and the rate page share, and sets its
 * fixed height and placeholder colour. makeCommentBox attaches a length guard to textChanged. The
 * caller then sets a style sheet and calls setCommentBoxLook, because the height is taken from the
 * box's font.
 */
#include "online/widgets/comment_box.h"

#include <QFontMetrics>
#include <QPalette>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextCursor>
#include <algorithm>

#include "app/plain_text.h"

namespace Sonvari {

QPlainTextEdit* makeCommentBox(const QString& placeholder, int maxChars, QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    box->setPlaceholderText(placeholder);
    box->document()->setDocumentMargin(0);
    QFont font = box->font();
    font.setPixelSize(12);
    box->setFont(font);
    box->setTabChangesFocus(true);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Connected first, so that everyone else sees the text already cut.
    QObject::connect(box, &QPlainTextEdit::textChanged, box, [box, maxChars] {
        const QString text = box->toPlainText();
        if (text.size() <= maxChars) return;
        const int position = box->textCursor().position();
        const QString cut = cutText(text, maxChars);
        // The blocker stops setPlainText from emitting textChanged again, so the guard does not
        // run a second time on its own reset.
        const QSignalBlocker quiet(box);
        box->setPlainText(cut);
        QTextCursor cursor = box->textCursor();
        // setPlainText moves the cursor, so the old position is restored and clamped to the new
        // length. A cursor at 503 in a text cut to 498 characters lands at 498.
        cursor.setPosition(std::min<int>(position, static_cast<int>(cut.size())));
        box->setTextCursor(cursor);
    });
    return box;
}

void setCommentBoxLook(QPlainTextEdit* box, int extraHeight, const QColor& placeholder) {
    // For example, a line spacing of 15 px and an extraHeight of 18 give a fixed height of 63 px.
    box->setFixedHeight(3 * QFontMetrics(box->font()).lineSpacing() + extraHeight);
    QPalette palette = box->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::PlaceholderText, placeholder);
    box->setPalette(palette);
}

}  // namespace Sonvari
