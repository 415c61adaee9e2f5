#pragma once
// The fonts of the simulated host in Qt.
//
// Windows draws its user interface in Segoe UI and links Segoe UI Symbol and
// Segoe UI Emoji in for the characters Segoe UI lacks; the sizes of the
// program's controls were made for those fonts. Debian has none of them, and
// Qt on its own falls back to DejaVu Sans, a good deal wider and shorter,
// with no emoji at all. The host gives the roles to fonts of Debian packages
// (scripts/deps.sh):
//
// - the UI font: Roboto (fonts-roboto-unhinted), whose average letter width,
//   line height and cap height are within about 2 % of Segoe UI's;
// - signs and symbols in their text form ("ℹ", "⚠", "✕"): DejaVu Sans
//   (fonts-dejavu-core);
// - emoji in colour: Noto Color Emoji (fonts-noto-color-emoji).
//
// useHostFonts(), called before the QApplication is made (beside
// useHostScreens()), writes a fontconfig configuration into the host's font
// folder (<root>/Windows/Fonts/fonts.conf) that reads the system's
// configuration and then puts these fonts first, in this order, for "Segoe
// UI" and for the generic families Qt asks for when nothing names a font,
// and points FONTCONFIG_FILE at it. The program and the tests (svtest::ensureQtApp) make their application
// objects the same way, so both find the same fonts; a child process writes
// the file again in its own root. Without the packages fontconfig keeps its
// own fallback and nothing fails.
#include <QString>

namespace sv::qt {

// The families that stand in for Windows' UI, symbol and emoji fonts.
inline constexpr const char* kHostUiFontFamily = "Roboto";
inline constexpr const char* kHostSymbolFontFamily = "DejaVu Sans";
inline constexpr const char* kHostEmojiFontFamily = "Noto Color Emoji";

void useHostFonts();

}  // namespace sv::qt
