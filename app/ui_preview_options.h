#pragma once
// The process-wide record of the UI preview command line, its parser and the
// preview clock. Start-up fills the record once, before any other thread
// exists; everyone else only reads it (above all `enabled`, the preview-mode
// flag).
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <string>

struct UiPreviewOptions {
    // True only after the preview command line was accepted.
    bool enabled = false;
    // The named interface state the window is put into.
    std::string state = "ring";
    // The picture to write.
    std::string outPath;
    // The preview folder (private settings hive, program log, side files); the
    // argument bytes unchanged. Never empty while `enabled` is true.
    std::string dir;
    // Control names for a simulated hover and press.
    std::string hover;
    std::string down;
    // Milliseconds from start to the picture.
    std::int32_t delayMs = 700;
    // Scale factor of the picture.
    std::int32_t scale = 1;
    // Folder for tour video frames.
    std::string videoDir;
    // Intro choices: 0 none, 'a'..'c', or '?' for a value that was not one letter.
    char introBackground = 0;
    char introSound = 0;
    // Length of the tour video.
    std::int32_t videoMs = 0;
    // Control name to click ("?" when the switch had no name).
    std::string click;
    // An interactive preview raises and activates the window like a normal run.
    bool interactive = false;
};

// The one record of the process, made with its defaults on the first call.
UiPreviewOptions& uiPreviewOptions();

// Reads the preview switches from argv[1..argc-1] (null entries skipped) and
// the value of SONVARI_UI_PREVIEW (null or empty when unset). Returns 0 when
// the preview is not requested ("--ui-preview" absent or the value not exactly
// "1"), 2 when the options are invalid, 1 when they are valid (then `enabled`
// is set). The record is reset to its defaults first, whatever the result.
// Writes nothing but the record and logs nothing.
int parseUiPreviewOptions(int argc, const char* const* argv, const char* environmentValue,
                          UiPreviewOptions& options);

// "news_" followed by 1 to 60 of a-z, 0-9 and "_".
bool isValidPackageStateName(const QString& name);
// A named state the preview knows (fixed names, "tour_intro_<1-5 digits>",
// package states).
bool isValidUiPreviewState(const std::string& state);
// The word of a menu page value for the preview's logs and options; "?" for a
// value without a page.
QString menuPageName(int page);

// The preview clock: invalid until the preview run pins it.
QDateTime& previewPinnedTime();
// The pinned time when it is valid, else the current local time.
QDateTime previewNowLocal();
QDateTime previewNowUtc();
