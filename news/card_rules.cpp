/*
 * Implements the card link check and the palette lookup as plain string functions with no Qt in
 * them. A link passes either as an exact match for one of the two store deep links built from the
 * deployment's listing id, or when its lowercased scheme-and-host prefix equals one of the allowed
 * https origins. The palette is a fixed table that is searched by its exact word.
 */
#include "news/card_rules.h"

#include <string>

#include "app/deployment.h"

namespace SvCard {

namespace {

struct PaletteEntry {
    const char* word;
    const char* hex;
};
constexpr PaletteEntry kPalette[] = {
    {"text", "#e6edf3"}, {"blue", "#58a6ff"}, {"dim", "#8b949e"},  {"green", "#3fb950"},
    {"amber", "#d29922"}, {"red", "#f85149"}, {"cyan", "#79c0ff"},
};

}  // namespace

bool isAllowedLink(std::string_view link) {
    // The length must be 1 to kMaxLinkBytes (500). Any byte at or below 0x20 (controls and the
    // space) rejects the link, as do quote, angle brackets and backslash. Bytes from 0x80 up pass,
    // so UTF-8 text in a path survives.
    if (link.size() < 1 || link.size() > static_cast<std::size_t>(kMaxLinkBytes)) return false;
    for (unsigned char c : link)
        if (c < 0x21 || c == '"' || c == '<' || c == '>' || c == '\\') return false;

    using namespace Sonvari::Deployment;
    const std::string listing = kStoreListingId;
    if (link == "ms-windows-store://review/?ProductId=" + listing || link == "ms-windows-store://pdp/?ProductId=" + listing)
        return true;
    if (link.size() < 3) return false;
    const std::size_t sep = link.find("://");
    if (sep == std::string_view::npos) return false;
    const std::size_t end = link.find_first_of("/?#", sep + 3);
    std::string origin(link.substr(0, end));
    for (char& c : origin)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string site = kWebSiteHost;
    return origin == "https://" + site || origin == "https://www." + site ||
           origin == std::string("https://") + kStoreCatalogueHost || origin == std::string("https://") + kCodeHostingHost;
}

// This is a linear scan over the seven entries, with an exact, case-sensitive match.
const char* paletteHex(std::string_view word) {
    for (const PaletteEntry& e : kPalette)
        if (word == e.word) return e.hex;
    return nullptr;
}

// These are the palette words except "text" and "dim".
bool isAccentWord(std::string_view word) {
    return word == "blue" || word == "green" || word == "amber" || word == "red" || word == "cyan";
}

}  // namespace SvCard
