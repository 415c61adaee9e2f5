#pragma once
// The Qt-free rules of message cards that both the card parser and the card
// rich text use: the link allow-check and the card palette.
#include <string_view>

namespace SvCard {

// Upper bounds of untrusted card input.
inline constexpr int kMaxLinkBytes = 500;

// A link a card may carry (UTF-8 bytes): the store deep links of the program's
// own listing, or an https link whose origin is the maker's site (with or
// without "www."), the store's web catalogue or the public code hosting site.
// No controls, blanks, quotes, angle brackets or backslashes anywhere.
bool isAllowedLink(std::string_view link);

// "#rrggbb" of a palette word ("text", "blue", "dim", "green", "amber", "red",
// "cyan"; exact match), or null.
const char* paletteHex(std::string_view word);
// One of "blue", "green", "amber", "red", "cyan".
bool isAccentWord(std::string_view word);
inline bool isAccentWord(const char* word) { return isAccentWord(std::string_view(word)); }

}  // namespace SvCard
