/*
 * Answers questions about the fixed step table: the row for an id, the caption for an id in a
 * given language table, the target names of a row, and a caption's word count. tourStepTiming
 * combines a row with a voice length, or with a word count from tourCaptionWordCount when there is
 * no voice, into the step's length and its bubble delay. Every function is a lookup on constant
 * tables or arithmetic on its arguments, with no shared state.
 */
#include "windows/tour/tour_steps.h"

#include <QStringList>
#include <cstring>

// Linear search over kTourSteps, where the first match wins; the pointer refers to the constant
// table and stays valid for the program's life.
const TourStepDef* tourStepById(const QByteArray& id) {
    for (const TourStepDef& step : kTourSteps)
        if (id == step.id) return &step;
    return nullptr;
}

QString tourStepCaption(const QByteArray& id, const i18n_tour::Strings& t) {
    // Each row holds a pointer to a member, so one table serves every language: t.*row.caption
    // reads that field from whichever Strings object is passed in.
    static constexpr struct {
        const char* id;
        QString i18n_tour::Strings::*caption;
    } kCaptions[] = {
        {"00_intro", &i18n_tour::Strings::tourStepIntro},     {"01_mode", &i18n_tour::Strings::tourStepMode},
        {"02_regulation", &i18n_tour::Strings::tourStepRegulation},
        {"03_output", &i18n_tour::Strings::tourStepOutput},   {"03c_cable", &i18n_tour::Strings::tourStepCable},
        {"04_adopt", &i18n_tour::Strings::tourStepAdopt},     {"04b_apps100", &i18n_tour::Strings::tourStepApps100},
        {"05_graph", &i18n_tour::Strings::tourStepGraph},     {"06_close", &i18n_tour::Strings::tourStepClose},
        {"07_minimize", &i18n_tour::Strings::tourStepMinimize}, {"08_mini", &i18n_tour::Strings::tourStepMini},
        {"09_menu", &i18n_tour::Strings::tourStepMenu},       {"10_outro", &i18n_tour::Strings::tourStepOutro},
    };
    for (const auto& row : kCaptions)
        if (id == row.id) return t.*row.caption;
    return QString();
}

QStringList tourTargetNames(const char* targets) {
    // A null pointer is read as empty text; for example "svDrawerHead|menuHelp" gives two names,
    // while "" or "|" gives an empty list.
    return QString::fromLatin1(targets ? targets : "").split(QLatin1Char('|'), Qt::SkipEmptyParts);
}

int tourCaptionWordCount(const QString& caption) {
    // Counting UTF-8 bytes works because every byte of a multi-byte character is above 0x7F and
    // never equals a separator; "Open  the\tmenu" counts 3.
    const QByteArray bytes = caption.toUtf8();
    int words = 0;
    bool inWord = false;
    for (const char c : bytes) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return words;
}

// Example "09_menu" (action 2, delay 650) without voice, 5 words: base 3200, length
// max(3200+220+650, 1720+650) = 4070, bubble 870.
TourStepTiming tourStepTiming(const TourStepDef& step, int voiceMs, int leadInMs, int words, bool drawerClosing) {
    // Reading time: 400 ms a word (2.5 words a second) plus 1200 ms.
    const int base = voiceMs >= 0 ? voiceMs + leadInMs + 600 : words * 400 + 1200;
    const int floorMs = step.action == 2 ? 1720 : 1500;
    TourStepTiming t;
    // Steps whose action brings new targets ignore drawerClosing; the bubble waits for the action
    // delay, and for 220 ms more when the action is the drawer.
    if (step.action != 0 && std::strlen(step.targetsAfterAction) > 0) {
        const int extra = step.action == 2 ? 220 : 0;
        t.lengthMs = std::max(base + extra + step.actionDelayMs, floorMs + step.actionDelayMs);
        t.bubbleMs = extra + step.actionDelayMs;
        return t;
    }
    // Example "06_close" without voice, 3 words, drawer closing: base 2400, length 3000, bubble
    // 600.
    t.lengthMs = base + (drawerClosing ? 600 : 0);
    if (step.action != 0) t.lengthMs = std::max(t.lengthMs, floorMs + step.actionDelayMs);
    t.bubbleMs = drawerClosing ? 600 : 0;
    return t;
}
