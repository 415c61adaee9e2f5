/*
 * Renders plain runs and blocks as the HTML subset of Qt rich text, with inline styles in place of
 * a stylesheet. runsToHtml escapes each run's text and wraps it in formatting tags, size and
 * colour spans, and a link. blocksToHtml turns headings, paragraphs and lists into paragraph and
 * list elements and uses runsToHtml for their text. Colours come from the palette in card_rules.h.
 */
#include "news/card_html.h"

#include "news/card_rules.h"

namespace SvCard {

namespace {

constexpr const char* kLinkColour = "#58a6ff";

// Unknown or empty sizes give 0, which makes the caller skip the size span.
int runPixelSize(const std::string& size) {
    if (size == "S") return 11;
    if (size == "M") return 13;
    if (size == "L") return 15;
    if (size == "XL") return 18;
    return 0;
}

std::string wrap(const char* open, const std::string& s, const char* close) { return open + s + close; }

}  // namespace

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Apostrophes pass through unchanged, and every attribute built in this file is in double
    // quotes.
    for (char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string runsToHtml(const std::vector<PlainRun>& runs) {
    std::string html;
    for (const PlainRun& r : runs) {
        std::string s = escapeHtml(r.text);
        // The wrapping order puts underline innermost, then italic, bold, the size span and the
        // colour span, with the link outermost.
        if (r.u) s = wrap("<u>", s, "</u>");
        if (r.i) s = wrap("<i>", s, "</i>");
        if (r.b) s = wrap("<b>", s, "</b>");
        if (int px = runPixelSize(r.size)) s = "<span style=\"font-size:" + std::to_string(px) + "px\">" + s + "</span>";
        if (!r.color.empty()) {
            const char* hex = paletteHex(r.color);
            // A colour word missing from the palette still gets a span, in the default text
            // colour.
            s = std::string("<span style=\"color:") + (hex ? hex : kTextColour) + "\">" + s + "</span>";
        }
        // The link is checked again here, so runs built elsewhere cannot bring in a link that
        // isAllowedLink refuses.
        if (!r.href.empty() && isAllowedLink(r.href))
            s = "<a href=\"" + escapeHtml(r.href) + "\" style=\"color:" + kLinkColour + ";text-decoration:none\">" + s + "</a>";
        html += s;
    }
    return html;
}

std::string blocksToHtml(const std::vector<PlainBlock>& blocks) {
    std::string html;
    bool first = true;
    for (const PlainBlock& b : blocks) {
        if (b.kind == "heading") {
            const int px = b.level == "M" ? 16 : b.level == "L" ? 19 : 14;
            html += "<p style=\"margin-top:";
            // Only the first rendered block has no top margin. Skipped kinds do not count as
            // first.
            html += first ? "0" : "8px";
            html += ";margin-bottom:4px;font-size:" + std::to_string(px) + "px;font-weight:700;color:" + kTextColour + "\">";
            html += runsToHtml(b.runs) + "</p>";
        } else if (b.kind == "paragraph") {
            html += "<p";
            if (b.align == "center") html += " align=\"center\"";
            html += std::string(" style=\"margin-top:0;margin-bottom:6px;font-size:13px;line-height:145%;color:") + kTextColour +
                    "\">";
            html += runsToHtml(b.runs) + "</p>";
        } else if (b.kind == "list") {
            const std::string tag = b.style == "number" ? "ol" : "ul";
            html += "<" + tag + " style=\"margin-top:0;margin-bottom:6px;margin-left:0;-qt-list-indent:1\">";
            for (const auto& item : b.items) html += "<li style=\"margin-bottom:2px\">" + runsToHtml(item) + "</li>";
            html += "</" + tag + ">";
        } else {
            continue;
        }
        first = false;
    }
    return html;
}

}  // namespace SvCard
