#pragma once
// The UI preview's tools around the real window: simulated hovers, presses,
// clicks and hotkeys with a check of where a click landed, the diagnostic
// lines a run leaves in the program log, and the picture (or workbook) with
// the exit code that ends the run. Everything runs on the GUI thread.
#include <QImage>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

class QLabel;
class UserWindow;

// ---- simulated input ----

// The control a preview option names: the fixed names of the header, the mode
// card and the drawer, else the window's child of that object name; null when
// there is none.
QWidget* previewControlByName(UserWindow* window, const QString& name);
// Hover (a control, or "tray:<index>" for a tray menu entry) and press; both
// stay on for the picture.
void previewHoverOrPress(UserWindow* window, const QString& hover, const QString& down);
// The names a preview may click.
const QStringList& previewClickAllowList();
// Clicks a control of the allow-list as a user would and checks that the
// click reached it; `happened` is set when it did.
void previewClick(UserWindow* window, const QString& name, const std::shared_ptr<bool>& happened);
// Sends move, press and release through the target's top-level window as real
// input goes; "window" when the press reached the target or a child of it,
// "covered:<name>" when another widget took it, "widget" when the events were
// given straight to the target.
QString synthesiseClick(QWidget* target, const QPoint& point);
// The window's state after a click, for the log.
void logPreviewClickResult(UserWindow* window, const QString& name);
// A global hotkey message for the window's filter; true when it was handled.
bool sendPreviewHotkey(UserWindow* window, int id);
// The keep-volume hotkey (id 3) with its log line.
void triggerPreviewHotkey(UserWindow* window);
// Keeps tooltips out of the pictures for the rest of the process.
void installPreviewToolTipBlocker();

// A label under a control, as its tooltip would show (tooltips themselves are
// blocked); `anchor` in window coordinates.
void placePreviewTip(QWidget* window, const QPoint& anchor, const QString& text, bool rich);

// ---- diagnostics and pictures ----

// The ring's sample readings: gain, loudness and caption.
void setPreviewReadout(UserWindow* window, float gainDb, float lufs, const QString& caption);
// Fonts and the geometry of the named controls and areas.
void logPreviewFonts(UserWindow* window);
void logPreviewGeometry(UserWindow* window, const QString& name, QWidget* widget);
// "x,y wxh" with one decimal each.
QString formatRect(const QRectF& rect);
// Logos drawn from a bitmap `scale` times larger than their label, so that a
// picture at that scale stays sharp; two timers of the window at most.
void schedulePreviewLogos(UserWindow* window, int scale);
void logPreviewLogoStandIn(QLabel* label, const QImage& image);
// Scrolls the settings page to its privacy switches and logs their states.
void logPrivacyGroups(UserWindow* window);

// What the picture step needs from the run.
struct PreviewPictureJob {
    UserWindow* window = nullptr;
    QWidget* target = nullptr;  // the widget pictured; the window by default
    QString outPath;
    bool reportPng = false;  // the report's own picture instead of a widget
    QString workbookPath;    // written first when not empty
    int scale = 1;
    QString clickName;
    std::shared_ptr<bool> clickHappened;
};
// Writes the workbook and the picture, logs the result and ends the event
// loop: 0 saved, 5 not saved, 6 saved after a failure of the run.
void savePreviewSheet(const PreviewPictureJob& job);
// The widget with its children: a grab at scale 1, else a transparent image
// `scale` times larger at that device pixel ratio.
QPixmap renderWidgetImage(QWidget* widget, int scale);
// "modules=<n> audio=[<names>]" for the audio modules loaded in the process.
QString loadedAudioModules();

// Removes an earlier recording's plain "frame_*.png" and "timeline.txt" files
// from `folder`, nothing else.
void removeTourVideoFiles(const QString& folder);

// The logo drawn from its bitmap over the label it replaces.
class PreviewLogo : public QWidget {
public:
    PreviewLogo(const QImage& image, QWidget* parent);
    ~PreviewLogo() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};
