// The message feed comes from the network: any bytes must give cards or a
// refusal, and the rich text made of the cards' blocks must hold only the
// tags and attributes the card text uses, balanced, with every attribute
// value quoted and escaped, and with only allowed links. The bytes also go
// straight into runs, as text, colour, size and link.
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "news/card.h"
#include "news/card_html.h"
#include "news/card_rules.h"
#include "news/card_text.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& html) {
    std::fprintf(stderr, "card html: %s\n%s\n", what, html.c_str());
    std::abort();
}

std::string unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '&') {
            out += value[i];
            continue;
        }
        static const std::pair<std::string_view, char> kEntities[] = {
            {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
        bool matched = false;
        for (const auto& [entity, c] : kEntities) {
            if (value.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size() - 1;
                matched = true;
                break;
            }
        }
        if (!matched) out += '&';  // a bare "&" only comes from our own escaping
    }
    return out;
}

// Walks the HTML: tags from the card text's set, closed in order, attributes
// from its set, double-quoted, with no quote or angle bracket inside; links
// allowed; no angle bracket outside a tag.
void checkHtml(const std::string& html) {
    static const std::set<std::string, std::less<>> kTags = {"p", "b", "i", "u", "span", "a", "ul", "ol", "li"};
    static const std::set<std::string, std::less<>> kAttributes = {"style", "align", "href"};
    std::vector<std::string> open;
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '>') fail("a '>' outside a tag", html);
        if (c != '<') {
            ++i;
            continue;
        }
        const std::size_t end = html.find('>', i);
        if (end == std::string::npos) fail("an unclosed tag", html);
        std::string_view tag(html.data() + i + 1, end - i - 1);
        if (tag.find('<') != std::string_view::npos) fail("a '<' inside a tag", html);
        const bool closing = !tag.empty() && tag[0] == '/';
        if (closing) tag.remove_prefix(1);
        const std::size_t nameEnd = tag.find(' ');
        const std::string name(tag.substr(0, nameEnd));
        if (!kTags.count(name)) fail("a foreign tag", html);
        if (closing) {
            if (nameEnd != std::string_view::npos) fail("a closing tag with attributes", html);
            if (open.empty() || open.back() != name) fail("tags closed out of order", html);
            open.pop_back();
        } else {
            open.push_back(name);
            std::string_view rest = nameEnd == std::string_view::npos ? std::string_view() : tag.substr(nameEnd);
            while (!rest.empty()) {
                if (rest[0] != ' ') fail("attributes not separated", html);
                rest.remove_prefix(1);
                const std::size_t eq = rest.find("=\"");
                if (eq == std::string_view::npos) fail("an attribute without a quoted value", html);
                const std::string attribute(rest.substr(0, eq));
                if (!kAttributes.count(attribute)) fail("a foreign attribute", html);
                rest.remove_prefix(eq + 2);
                const std::size_t close = rest.find('"');
                if (close == std::string_view::npos) fail("an unterminated attribute value", html);
                const std::string_view value = rest.substr(0, close);
                if (attribute == "href") {
                    if (name != "a") fail("a link outside an anchor", html);
                    if (!SvCard::isAllowedLink(unescape(value))) fail("a link that is not allowed", html);
                }
                rest.remove_prefix(close + 1);
            }
        }
        i = end + 1;
    }
    if (!open.empty()) fail("tags left open", html);
}

void checkRuns(const QList<SvCard::Run>& runs) {
    for (const SvCard::Run& r : runs)
        if (!r.href.isEmpty() && !SvCard::isAllowedLink(r.href.toUtf8().toStdString())) std::abort();
}

// The bytes as fields of one run: text, colour, size and link, split at NUL.
SvCard::PlainRun runFromBytes(std::string_view bytes, int flags) {
    std::string fields[4];
    for (int f = 0; f < 4; ++f) {
        const std::size_t cut = bytes.find('\0');
        fields[f] = std::string(bytes.substr(0, cut));
        bytes = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);
    }
    SvCard::PlainRun run;
    run.text = fields[0];
    run.color = fields[1];
    run.size = fields[2];
    run.href = fields[3];
    run.b = flags & 1;
    run.i = flags & 2;
    run.u = flags & 4;
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QList<SvCard::Card> cards;
    QString error;
    if (SvCard::parseFeed(bytes, &cards, &error)) {
        for (const SvCard::Card& card : cards) {
            for (const SvCard::Body& body : card.content) {
                std::vector<SvCard::PlainBlock> plain;
                for (const SvCard::Block& block : body.blocks) {
                    if (!block.url.isEmpty() && !SvCard::isAllowedLink(block.url.toUtf8().toStdString())) std::abort();
                    checkRuns(block.runs);
                    for (const auto& item : block.items) checkRuns(item);
                    plain.push_back(SvCard::toPlainBlock(block));
                }
                checkHtml(SvCard::blocksToHtml(plain));
            }
        }
    }

    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const int flags = size > 0 ? data[0] : 0;
    SvCard::PlainBlock block;
    block.kind = (flags & 8) ? "list" : (flags & 16) ? "heading" : "paragraph";
    block.align = (flags & 32) ? "center" : "";
    block.style = (flags & 64) ? "number" : "bullet";
    block.runs = {runFromBytes(raw, flags)};
    block.items = {block.runs, block.runs};
    checkHtml(SvCard::blocksToHtml({block, block}));
    return 0;
}
