/*
 * Builds the shortcuts page as a hint label followed by seven hand-painted rows, one per global
 * hotkey, stacked at the top by a stretch. Each row keeps its label, modifier text and key as
 * plain strings and paints them itself. setTaken switches a row between a single 38 px line and a
 * 56 px line with a note under it. The constructor stores the rows in display order, the same
 * order as kRowHotkeyIds, so rows[i] belongs to hotkey kRowHotkeyIds[i].
 */
#include "windows/pages/shortcuts_page.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "app/i18n_tables.h"
#include "widgets/theme.h"

namespace {

// Works on a copy so the widget's own font is not changed; pixel sizes keep the text inside the
// fixed 18 px text boxes that paintEvent uses, and the spacing is added in absolute pixels per
// character.
QFont sizedFont(const QFont& base, int pixelSize, int weight, qreal letterSpacing) {
    QFont f = base;
    f.setPixelSize(pixelSize);
    f.setWeight(static_cast<QFont::Weight>(weight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

// Returns a copy with only the alpha replaced; paintEvent uses it to dim the combination of a
// taken row.
QColor withAlpha(const QColor& color, int alpha) {
    QColor c = color;
    c.setAlpha(alpha);
    return c;
}

}  // namespace

ShortcutsPageRow::ShortcutsPageRow(const QString& label_, const QString& modifiers_, const QString& key_,
                                   bool separatorAbove_, QWidget* parent)
    : QWidget(parent), label(label_), modifiers(modifiers_), key(key_), separatorAbove(separatorAbove_) {
    setStyleSheet(QStringLiteral("background:transparent;"));
    setFixedHeight(38);
    // modifiers already ends in " + ", so the key follows it directly, giving the label, a comma,
    // then the full combination such as modifiers plus "A".
    setAccessibleName(label + QStringLiteral(", ") + modifiers + key);
}

bool ShortcutsPageRow::setTaken(bool nowTaken) {
    // An unchanged state returns false without resizing or repainting, so callers can tell whether
    // the row's height moved.
    if (taken == nowTaken) return false;
    taken = nowTaken;
    // Changing the fixed height makes the parent layout shift the rows below; the extra 18 px hold
    // the note line.
    setFixedHeight(taken ? 56 : 38);
    setAccessibleDescription(taken ? i18n_shortcuts::strings().shortcutsTaken : QString());
    update();
    return true;
}

void ShortcutsPageRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const qreal w = width();
    const qreal h = height();

    if (separatorAbove) {
        // A 1 px white line at alpha 26, drawn at y 0.5 so that with antialiasing it fills exactly
        // the top pixel row.
        p.setPen(QPen(QColor(255, 255, 255, 26), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        p.drawLine(QPointF(0, 0.5), QPointF(w, 0.5));
    }
    // b is the baseline centre of the main line: half the height (19 in a 38 px row) when free, or
    // 17 when taken, so the note box from b+10 to b+26 (27 to 43) fits inside 56 px.
    const qreal b = taken ? 17 : h / 2;

    // The combination, right-aligned as one block; never elided.
    const QFont modifierFont = sizedFont(font(), 11, QFont::Normal, 0.5);
    const QFont keyFont = sizedFont(font(), 11, QFont::DemiBold, 0.5);
    const qreal c = QFontMetricsF(modifierFont).horizontalAdvance(modifiers);
    const qreal d = QFontMetricsF(keyFont).horizontalAdvance(key);
    // The block's left edge, so modifiers and key together end at the right edge; e.g. w 300, c
    // 80, d 8 gives x0 212.5, the key drawn from 292.5.
    const qreal x0 = w - (c + d) + 0.5;
    p.setFont(modifierFont);
    p.setPen(taken ? withAlpha(ThemeColors::muted, 105) : ThemeColors::muted);
    p.drawText(QRectF(x0, b - 9, c, 18), Qt::AlignLeft | Qt::AlignVCenter, modifiers);
    p.setFont(keyFont);
    p.setPen(taken ? withAlpha(ThemeColors::muted, 160) : ThemeColors::text);
    p.drawText(QRectF(x0 + c, b - 9, d, 18), Qt::AlignLeft | Qt::AlignVCenter, key);

    // The label gets what the combination leaves, at least 40 px.
    const QFont labelFont = sizedFont(font(), 12, QFont::Medium, 0);
    // Leaves a 14 px gap before the combination; with x0 212.5 the label gets 198 px, but never
    // less than 40 px even if that overlaps the combination.
    const int t = static_cast<int>(std::max(x0 - 14, qreal(40)));
    p.setFont(labelFont);
    p.setPen(ThemeColors::text);
    p.drawText(QRectF(0, b - 9, t, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(labelFont).elidedText(label, Qt::ElideRight, t));

    if (taken) {
        const QFont noteFont = sizedFont(font(), 11, QFont::Normal, 0);
        p.setFont(noteFont);
        p.setPen(ThemeColors::muted);
        // The note spans the whole row width and is elided there, independent of the combination
        // above it.
        p.drawText(QRectF(0, b + 10, w, 16), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(noteFont).elidedText(i18n_shortcuts::strings().shortcutsTaken, Qt::ElideRight,
                                                      static_cast<int>(w)));
    }
}

ShortcutsPageWidget::ShortcutsPageWidget(QWidget* parent) : QWidget(parent) {
    const i18n_shortcuts::Strings& s = i18n_shortcuts::strings();
    setStyleSheet(QStringLiteral("background:transparent;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(0);

    QLabel* hint = makeHintLabel(s.shortcutsIntro, this);
    hint->setObjectName(QStringLiteral("shortcutsHint"));
    layout->addWidget(hint);
    layout->addSpacing(14);

    const QString join = QStringLiteral(" + ");
    // Built once and shared by the rows; each prefix ends with the join so a row only appends its
    // key.
    const QString ctrlAlt = s.keyCtrl + join + s.keyAlt + join;
    const QString ctrlAltShift = ctrlAlt + s.keyShift + join;
    // The entries hold references to the strings in s and to the local prefixes; they are only
    // read while the loop copies them into each row's own QString members.
    const struct {
        const QString& label;
        const QString& modifiers;
        const char* key;
    } table[7] = {
        {s.shortcutsToggle, ctrlAlt, "A"},        {s.shortcutsNextMode, ctrlAlt, "M"},
        {s.shortcutsLight, ctrlAltShift, "1"},    {s.shortcutsNormal, ctrlAltShift, "2"},
        {s.shortcutsStrong, ctrlAltShift, "3"},   {s.shortcutsAdopt, ctrlAlt, "L"},
        {s.shortcutsResetVolume, ctrlAltShift, "L"},
    };
    // i > 0 gives every row except the first a separator line above it.
    for (int i = 0; i < 7; ++i) {
        auto* row = new ShortcutsPageRow(table[i].label, table[i].modifiers, QString::fromLatin1(table[i].key), i > 0,
                                         this);
        row->setObjectName(QStringLiteral("shortcutsRow%1").arg(i));
        layout->addWidget(row);
        // The index into rows is the display position, matching kRowHotkeyIds.
        rows[static_cast<std::size_t>(i)] = row;
    }
    layout->addStretch(1);
}
