#pragma once
// Qt's own dialogs (message boxes, the file, input and progress dialogs),
// which the program shows without a look of their own: they take the
// window's dark palette, open centred over the window they belong to and
// stay inside the screen's work area (the taskbar left clear), no wider than
// it. Installed once for the whole application.
#include <QPalette>

class QWidget;

void installDialogLook();

// The palette those dialogs are given.
QPalette dialogPalette();

// Where a dialog of this frame size goes: centred over `over` (a frame
// rectangle; null for none: the middle of the work area), then moved, and
// narrowed to the work area if need be, so that all of it lies inside
// `workArea`.
QRect dialogFrameRect(const QSize& frame, const QRect& over, const QRect& workArea);
