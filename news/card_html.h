#pragma once
// Card text to Qt rich text. Pure functions over plain UTF-8 copies of the
// card's runs and blocks: every text and link is escaped, and a link becomes
// an anchor only when it passes the card link check.
#include <string>
#include <vector>

namespace SvCard {

// The colour of card text that names none of its own.
inline constexpr const char* kTextColour = "#e6edf3";

struct PlainRun {
    std::string text;
    bool b = false;
    bool i = false;
    bool u = false;
    std::string color;
    std::string size;
    std::string href;
};

struct PlainBlock {
    std::string kind;  // heading, paragraph, list; others render nothing
    std::string level;
    std::string align;
    std::string style;
    std::vector<PlainRun> runs;
    std::vector<std::vector<PlainRun>> items;
};

// Escapes '"', '&', '<' and '>'; every other byte passes.
std::string escapeHtml(const std::string& text);
std::string runsToHtml(const std::vector<PlainRun>& runs);
std::string blocksToHtml(const std::vector<PlainBlock>& blocks);

}  // namespace SvCard
