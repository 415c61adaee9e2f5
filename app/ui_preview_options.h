#pragma once
// The process-wide record of the UI preview command line. Start-up fills it
// once, before any other thread exists; everyone else only reads it (above all
// `enabled`, the preview-mode flag).
#include <string>

struct UiPreviewOptions {
    // True only after the preview command line was accepted.
    bool enabled = false;
    // The preview folder (private settings hive, program log, side files); the
    // argument bytes unchanged. Never empty while `enabled` is true.
    std::string dir;
    // An interactive preview raises and activates the window like a normal run.
    bool interactive = false;
};

// The one record of the process, made with its defaults on the first call.
UiPreviewOptions& uiPreviewOptions();
