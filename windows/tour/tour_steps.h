#pragma once
// The guided tour's fixed steps and what one step hands to the overlay.
#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QString>
#include <array>

#include "app/i18n_tables.h"

class QWidget;

// One row of the step table. Targets are object names joined with "|";
// action 0 none, 1 show the graph view, 2 open the drawer; route 0 always,
// 1 only with a virtual-cable route, 2 only without one.
struct TourStepDef {
    const char* id;
    const char* targets;
    int circle;
    int action;
    int actionDelayMs;
    const char* targetsAfterAction;
    int circleAfterAction;
    int route;
};

inline constexpr std::array<TourStepDef, 13> kTourSteps{{
    {"00_intro", "", 0, 0, 0, "", 0, 0},
    {"01_mode", "svModeCaption|svModeLight|svModeNormal|svModeStrong", 0, 0, 0, "", 0, 0},
    {"02_regulation", "svRegCaption|svRegAuto|svRegLimit", 0, 0, 0, "", 0, 0},
    {"03_output", "svOutputCaption|svOutput", 0, 0, 0, "", 0, 1},
    {"03c_cable", "svInstallCable", 0, 0, 0, "", 0, 2},
    {"04_adopt", "svAdoptReset|svAdopt", 0, 0, 0, "", 0, 1},
    {"04b_apps100", "svRing", 1, 0, 0, "", 0, 2},
    {"05_graph", "svToGraph", 1, 1, 650, "svView", 0, 0},
    {"06_close", "svClose", 1, 0, 0, "", 0, 0},
    {"07_minimize", "svMinimize", 1, 0, 0, "", 0, 0},
    {"08_mini", "svMini", 1, 0, 0, "", 0, 0},
    {"09_menu", "svMenu", 1, 2, 650, "svDrawerHead|menuHelp", 0, 0},
    {"10_outro", "", 0, 0, 0, "", 0, 0},
}};

// The row of a step id; null for an unknown id.
const TourStepDef* tourStepById(const QByteArray& id);
// The caption of a step id from a tour text table; empty for an unknown id.
QString tourStepCaption(const QByteArray& id, const i18n_tour::Strings& table);
// A target text split at "|", empty pieces dropped.
QStringList tourTargetNames(const char* targets);
// Words of a caption: maximal runs of UTF-8 bytes other than space, tab, line
// feed and carriage return (a no-break space joins two words into one).
int tourCaptionWordCount(const QString& caption);

// How long a step lasts and when its bubble shows, in ms after its start.
struct TourStepTiming {
    int lengthMs = 0;
    int bubbleMs = 0;
};
// voiceMs < 0: no voice, the caption's reading time (400 ms a word plus
// 1200 ms) instead. `drawerClosing`: the drawer of the step before closes
// first, and the bubble waits for it.
TourStepTiming tourStepTiming(const TourStepDef& step, int voiceMs, int leadInMs, int words, bool drawerClosing);

// What the overlay shows for one step. Copied by value; the widgets belong to
// the window.
struct TourStepView {
    QWidget* anchor = nullptr;  // the first visible target
    int circle = 0;             // the spotlight is a circle around the anchor
    QString text;               // empty until the bubble is due
    int index = 0;              // 1-based among the steps with targets; 0 for none
    int count = 0;
    bool withNext = false;      // the bubble shows the Next button
    bool last = false;
    QList<QWidget*> targets;    // the other visible targets
    QRectF rect;                // where to point without an anchor
    QWidget* focus = nullptr;   // the area a bubble above or below may span
    double padding = -1.0;      // vertical spotlight padding; negative: default
};
