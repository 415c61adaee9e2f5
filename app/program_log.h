#pragma once
// The program log "sonvari.log": one UTF-8 text file that every part of the
// desktop program writes its diagnostics into, one time-stamped line per call.
#include <QString>
#include <functional>

// How components that take their logging as a parameter log; an empty one
// logs nothing.
using LogCallback = std::function<void(const QString&)>;

// Appends "HH:mm:ss.zzz | <text>" (local time) and flushes. The first call of
// the process opens the file (rotating a big one to ".old") and writes the
// session header. Reports no failure. Called on the GUI thread only.
void appendLog(const QString& text);

// The folder "sonvari.log" lives in: the per-user application data folder,
// or the preview folder in UI preview mode.
QString programLogFolder();

// A LogCallback that forwards to appendLog.
LogCallback programLogCallback();
