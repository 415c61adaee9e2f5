// The registry's text form: "Windows Registry Editor Version 5.00" files.
// Hive files are outside input (a person may edit them, a crash may cut them):
// the reader keeps every value that parses and reports the rest by line.
#include <algorithm>
#include <charconv>

#include "platform/wstring.h"
#include "registry_internal.h"

namespace sv::reg::detail {

namespace {

// Must be the first line that is neither blank nor a ';' comment; writeRegText always starts with
// it.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Only ASCII letters are folded, so names that differ only in the case of other letters count as
// different keys and values.
char16_t upperUnit(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// False on a high surrogate not followed by a low one, or on a low surrogate with no high one
// before it; a valid pair is stepped over as one unit.
bool validUtf16(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Only backslash and double quote are escaped, each with a backslash, which is all readQuoted
// undoes: C:\Program Files becomes "C:\\Program Files".
std::string quote(std::u16string_view s) {
    std::string out = "\"";
    for (char c : toUtf8(s)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A REG_SZ that can be written as "text": a whole number of UTF-16 units, one
// terminating zero at the end and no other, no line breaks.
bool plainString(const std::vector<BYTE>& data, std::u16string* text) {
    // Units are read little-endian; bytes 33 00 00 00 give the units '3' and 0, and once the zero
    // is dropped the text is "3". Fewer than two bytes, or an odd count, cannot hold the
    // terminator.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    std::u16string s;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        s += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (s.back() != 0) return false;
    s.pop_back();
    for (char16_t c : s)
        if (c == 0 || c == u'\n' || c == u'\r') return false;
    if (!validUtf16(s)) return false;
    *text = std::move(s);
    return true;
}

void appendHex(std::string& out, std::size_t prefixLen, const std::vector<BYTE>& data) {
    static const char* digits = "0123456789abcdef";
    std::size_t col = prefixLen;
    for (std::size_t i = 0; i < data.size(); ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
        col += 2;
        if (i + 1 < data.size()) {
            out += ',';
            ++col;
            if (col > 76) {
                out += "\\\n  ";
                col = 2;
            }
        }
    }
}

// Picks quoted text or dword only when the data fits that form exactly; any other type or shape
// falls back to hex bytes, which the parser reads back with the same type and bytes.
void writeValue(std::string& out, const ValueRec& v) {
    std::string line = v.name.empty() ? std::string("@") : quote(v.name);
    line += '=';
    std::u16string text;
    // A REG_SZ that fails plainString (no terminator, an inner zero or a line break) falls to the
    // hex(1) form below.
    if (v.type == REG_SZ && plainString(v.data, &text)) {
        line += quote(text);
        out += line;
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // Assembled little-endian and printed as lowercase hex padded to eight digits: bytes 0a 00
        // 00 00 give dword:0000000a.
        std::uint32_t d = static_cast<std::uint32_t>(v.data[0]) | (static_cast<std::uint32_t>(v.data[1]) << 8) |
                          (static_cast<std::uint32_t>(v.data[2]) << 16) |
                          (static_cast<std::uint32_t>(v.data[3]) << 24);
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, d, 16);
        line += "dword:";
        line.append(static_cast<std::size_t>(8 - (r.ptr - buf)), '0');
        line.append(buf, r.ptr);
        out += line;
    } else {
        if (v.type == REG_BINARY) {
            line += "hex:";
        } else {
            // The type number in lowercase hex without padding: REG_EXPAND_SZ gives hex(2): and
            // type 11 gives hex(b):.
            char buf[16];
            auto r = std::to_chars(buf, buf + sizeof buf, v.type, 16);
            line += "hex(";
            line.append(buf, r.ptr);
            line += "):";
        }
        // Passing the prefix length lets appendHex count the name and type toward the 76-column
        // wrap.
        std::size_t prefix = line.size();
        out += line;
        appendHex(out, prefix, v.data);
    }
    out += '\n';
}

// Writes the section header and its values in stored order, then recurses into subkeys in map
// order, that is by upper-cased name; each child's section name is the parent's plus a backslash
// and the child's own stored spelling. With writeSelf false only the subtrees are written.
void writeNode(std::string& out, const Node& node, const std::u16string& fullName, bool writeSelf) {
    if (writeSelf) {
        out += '[';
        out += toUtf8(fullName);
        out += "]\n";
        for (const auto& v : node.values) writeValue(out, v);
        out += '\n';
    }
    for (const auto& [key, child] : node.subkeys)
        writeNode(out, *child, fullName + u"\\" + child->name, true);
}

// Trailing carriage returns are dropped as well, so CRLF files split on '\n' parse like LF files.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing
// quote. False when the quote is not closed.
bool readQuoted(std::string_view s, std::size_t& pos, std::string& out) {
    // Precondition: s[pos] is the opening quote. A backslash keeps the next byte literally; a
    // backslash as the last byte is kept as is, and the text then ends unclosed.
    ++pos;
    out.clear();
    while (pos < s.size()) {
        char c = s[pos];
        if (c == '\\' && pos + 1 < s.size()) {
            out += s[pos + 1];
            pos += 2;
            continue;
        }
        if (c == '"') {
            ++pos;
            return true;
        }
        out += c;
        ++pos;
    }
    return false;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts comma-separated two-digit bytes with blanks around them; empty or blank input is a valid
// empty list, so hex: alone gives a zero-length value. A one-digit byte, as in 1,02, fails.
bool parseHexList(std::string_view s, std::vector<BYTE>& out) {
    out.clear();
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) return true;
        if (i + 1 >= s.size()) return false;
        int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<BYTE>(hi * 16 + lo));
        i += 2;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) return true;
        if (s[i] != ',') return false;
        ++i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) return false;  // a trailing comma: the list was cut
    }
}

// A trailing odd byte is dropped here; parseRegText reports it separately.
std::string utf16leToUtf8(std::string_view bytes) {
    std::u16string s;
    s.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        s += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return toUtf8(s);
}

}  // namespace

// Serves as the subkey map's key, so map lookups agree with sameName.
std::u16string upper(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = upperUnit(c);
    return out;
}

bool sameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upperUnit(a[i]) != upperUnit(b[i])) return false;
    return true;
}

// The writer puts every name on a single line, so a line break inside it would not be read back as
// one name.
bool nameStorable(std::u16string_view name) {
    if (!validUtf16(name)) return false;
    for (char16_t c : name)
        if (c == u'\n' || c == u'\r' || c == 0) return false;
    return true;
}

// Looks up by the upper-cased name, so any letter case of a stored name finds it; null when
// absent.
Node* Node::child(std::u16string_view n) const {
    auto it = subkeys.find(upper(n));
    return it == subkeys.end() ? nullptr : it->second.get();
}

Node* Node::addChild(std::u16string_view n) {
    // operator[] inserts an empty slot for a new key; the stored name keeps the spelling of the
    // first call, and later calls in another case return the same node unchanged.
    auto& slot = subkeys[upper(n)];
    if (!slot) {
        slot = std::make_unique<Node>();
        slot->name = std::u16string(n);
    }
    return slot.get();
}

// Erasing the owning pointer frees the whole subtree; true only when the key existed.
bool Node::removeChild(std::u16string_view n) { return subkeys.erase(upper(n)) > 0; }

ValueRec* Node::value(std::u16string_view n) {
    for (auto& v : values)
        if (sameName(v.name, n)) return &v;
    return nullptr;
}

const ValueRec* Node::value(std::u16string_view n) const {
    for (const auto& v : values)
        if (sameName(v.name, n)) return &v;
    return nullptr;
}

// An existing value keeps its name spelling and position and only takes the new type and data; a
// new name is appended, so setValue never adds a second value of the same name.
void Node::setValue(std::u16string_view n, DWORD type, std::vector<BYTE> data) {
    if (ValueRec* v = value(n)) {
        v->type = type;
        v->data = std::move(data);
        return;
    }
    values.push_back(ValueRec{std::u16string(n), type, std::move(data)});
}

bool Node::removeValue(std::u16string_view n) {
    auto it = std::find_if(values.begin(), values.end(), [&](const ValueRec& v) { return sameName(v.name, n); });
    if (it == values.end()) return false;
    values.erase(it);
    return true;
}

std::string writeRegText(const Node& node, std::u16string_view fullName, bool alwaysWriteTop) {
    std::string out(kHeader);
    out += "\n\n";
    // The top section is skipped when it has no values unless forced, but its subkeys are written
    // either way.
    writeNode(out, node, std::u16string(fullName), alwaysWriteTop || !node.values.empty());
    return out;
}

void parseRegText(std::string_view bytes, std::u16string_view rootName, Node& root,
                  std::vector<ParseProblem>& problems) {
    // Declared at function scope because bytes is pointed into it below and must stay valid for
    // the whole parse.
    std::string converted;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        converted = utf16leToUtf8(bytes.substr(2));
        if ((bytes.size() - 2) % 2 != 0) problems.push_back({0, "odd number of bytes in a UTF-16 file (cut off?)"});
        bytes = converted;
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        // A UTF-8 byte-order mark is dropped; any other input is taken as UTF-8 as it stands.
        bytes.remove_prefix(3);
    }

    // Split into lines, keeping their numbers.
    std::vector<std::pair<int, std::string_view>> lines;
    {
        int no = 1;
        std::size_t start = 0;
        while (start <= bytes.size()) {
            std::size_t end = bytes.find('\n', start);
            if (end == std::string_view::npos) end = bytes.size();
            lines.emplace_back(no++, bytes.substr(start, end - start));
            if (end == bytes.size()) break;
            start = end + 1;
        }
    }

    bool headerSeen = false;
    Node* current = nullptr;  // null: outside a usable section
    const std::string rootUtf8 = toUtf8(rootName);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int lineNo = lines[i].first;
        std::string_view line = trim(lines[i].second);
        if (line.empty() || line.front() == ';') continue;
        // The first line that is neither blank nor a comment settles the header check, whatever it
        // holds; comments may come before it.
        if (!headerSeen) {
            headerSeen = true;
            if (line == kHeader) continue;
            problems.push_back({lineNo, "missing header \"Windows Registry Editor Version 5.00\""});
            // Fall through: the line may still be a section or a value.
        }
        if (line.front() == '[') {
            // Cleared first, so values after a rejected section are reported instead of landing in
            // the previous key.
            current = nullptr;
            if (line.size() < 2 || line.back() != ']') {
                problems.push_back({lineNo, "key line without closing ']'"});
                continue;
            }
            std::u16string name = fromUtf8(line.substr(1, line.size() - 2));
            if (!name.empty() && name.front() == u'-') {
                problems.push_back({lineNo, "key deletion is not allowed in a hive file"});
                continue;
            }
            std::vector<std::u16string> parts;
            std::size_t s = 0;
            bool bad = false;
            while (true) {
                std::size_t e = name.find(u'\\', s);
                std::u16string part = name.substr(s, e == std::u16string::npos ? std::u16string::npos : e - s);
                // A doubled or trailing backslash gives an empty part; lengths count UTF-16 units.
                if (part.empty() || part.size() > REG_MAX_KEY_NAME) bad = true;
                parts.push_back(std::move(part));
                if (e == std::u16string::npos) break;
                s = e + 1;
            }
            if (bad) {
                problems.push_back({lineNo, "empty or over-long key name"});
                continue;
            }
            // The first part must name the root in any letter case: with rootName ROOT,
            // [root\Software] maps to root's Software child.
            if (!sameName(parts[0], rootName)) {
                problems.push_back({lineNo, "key outside " + rootUtf8});
                continue;
            }
            Node* n = &root;
            // addChild creates missing keys and reuses existing ones, so a section that appears
            // twice adds to the same node, and a section naming only the root makes current the
            // root.
            for (std::size_t k = 1; k < parts.size(); ++k) n = n->addChild(parts[k]);
            current = n;
            continue;
        }
        // A value line, maybe continued on the following lines.
        std::string joined(line);
        bool cut = false;
        // The backslash is dropped and the next line is joined trimmed and consumed; problems keep
        // the number of the first line.
        while (!joined.empty() && joined.back() == '\\') {
            // A continuation needs a following non-empty line; otherwise the
            // file was cut off in the middle of the value.
            if (i + 1 >= lines.size() || trim(lines[i + 1].second).empty()) {
                cut = true;
                break;
            }
            joined.pop_back();
            ++i;
            joined += trim(lines[i].second);
        }
        std::string_view v = joined;
        if (cut) {
            problems.push_back({lineNo, "value continues past the end of the file"});
            continue;
        }
        std::string name;
        std::size_t pos = 0;
        // @ is the default value, whose name stays empty; anything after @ other than blanks
        // before '=' is rejected below.
        if (v.front() == '@') {
            pos = 1;
        } else if (v.front() == '"') {
            if (!readQuoted(v, pos, name)) {
                problems.push_back({lineNo, "value name without closing quote"});
                continue;
            }
        } else {
            problems.push_back({lineNo, "line is neither a key nor a value"});
            continue;
        }
        while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
        if (pos >= v.size() || v[pos] != '=') {
            problems.push_back({lineNo, "value without '='"});
            continue;
        }
        ++pos;
        while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
        std::string_view data = v.substr(pos);
        // Checked after the syntax checks, so a malformed line is reported for its form even
        // outside a key.
        if (!current) {
            problems.push_back({lineNo, "value outside a usable key"});
            continue;
        }
        std::u16string wname = fromUtf8(name);
        // Counted in UTF-16 units after decoding, not in UTF-8 bytes.
        if (wname.size() > REG_MAX_VALUE_NAME) {
            problems.push_back({lineNo, "over-long value name"});
            continue;
        }
        DWORD type = REG_NONE;
        std::vector<BYTE> bytesOut;
        if (!data.empty() && data.front() == '"') {
            std::string text;
            std::size_t p = 0;
            // Only blanks may follow the closing quote; anything else is reported like an unclosed
            // quote.
            if (!readQuoted(data, p, text) || !trim(data.substr(p)).empty()) {
                problems.push_back({lineNo, "text value without closing quote"});
                continue;
            }
            type = REG_SZ;
            bytesOut = stringBytes(fromUtf8(text));
        } else if (data.rfind("dword:", 0) == 0) {
            std::string_view d = trim(data.substr(6));
            std::uint32_t value = 0;
            auto r = std::from_chars(d.data(), d.data() + d.size(), value, 16);
            // from_chars takes upper- or lower-case hex digits but no 0x prefix or sign; more than
            // eight digits is rejected even when leading zeros keep the value in range.
            if (d.empty() || d.size() > 8 || r.ec != std::errc() || r.ptr != d.data() + d.size()) {
                problems.push_back({lineNo, "bad dword value"});
                continue;
            }
            type = REG_DWORD;
            for (int k = 0; k < 4; ++k) bytesOut.push_back(static_cast<BYTE>(value >> (8 * k)));
        } else if (data.rfind("hex", 0) == 0) {
            std::size_t p = 3;
            // A plain hex: means REG_BINARY; hex(N): gives type N read as hex, so hex(7) is 7 and
            // hex(b) is 11.
            type = REG_BINARY;
            if (p < data.size() && data[p] == '(') {
                std::size_t close = data.find(')', p);
                std::string_view t = close == std::string_view::npos ? std::string_view{} : data.substr(p + 1, close - p - 1);
                auto r = std::from_chars(t.data(), t.data() + t.size(), type, 16);
                if (t.empty() || t.size() > 8 || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
                    problems.push_back({lineNo, "bad hex(type)"});
                    continue;
                }
                p = close + 1;
            }
            if (p >= data.size() || data[p] != ':') {
                problems.push_back({lineNo, "bad hex value"});
                continue;
            }
            if (!parseHexList(data.substr(p + 1), bytesOut)) {
                problems.push_back({lineNo, "bad hex bytes"});
                continue;
            }
        } else if (data == "-") {
            problems.push_back({lineNo, "value deletion is not allowed in a hive file"});
            continue;
        } else {
            problems.push_back({lineNo, "unknown value form"});
            continue;
        }
        // A name set twice in the file keeps its first position and takes the data of its last
        // line.
        current->setValue(wname, type, std::move(bytesOut));
    }
    if (!headerSeen) problems.push_back({1, "empty file without header"});
}

}  // namespace sv::reg::detail
