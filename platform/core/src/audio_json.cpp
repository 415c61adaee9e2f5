/*
 * Reads and writes JSON text for the audio system. A Value keeps an object's members as an ordered
 * list of key and value pairs, so lookups are linear and members are written back in the order
 * they were added. Parser is a recursive descent over a string_view with one cursor; it keeps the
 * first error and reports it with the line and column where the cursor stopped. writeValue prints
 * two-space indented text. numberText and writeString format the leaves for it.
 */
#include "audio_json.h"

#include <charconv>
#include <cmath>

namespace sv::audio::json {

// Scans the members in insertion order. Because set never adds a second member under the same key,
// at most one entry can match.
const Value* Value::find(std::string_view key) const {
    for (const auto& [k, v] : obj_)
        if (k == key) return &v;
    return nullptr;
}

Value* Value::find(std::string_view key) {
    for (auto& [k, v] : obj_)
        if (k == key) return &v;
    return nullptr;
}

// A missing key yields the shared null Value rather than a pointer, so callers can read optional
// members without checking for their presence first.
const Value& Value::operator[](std::string_view key) const {
    static const Value* const kNull = new Value;  // never destroyed, as the host's other state
    const Value* v = find(key);
    return v ? *v : *kNull;
}

// Marks the value as an object. A repeated key replaces the earlier member and keeps its place.
// For example, parsing {"a":1,"b":2,"a":3} gives the members a=3 and b=2, in that order.
void Value::set(std::string key, Value v) {
    type_ = Type::Object;
    if (Value* old = find(key)) {
        *old = std::move(v);
        return;
    }
    obj_.emplace_back(std::move(key), std::move(v));
}

namespace {

class Parser {
public:
    explicit Parser(std::string_view t) : t_(t) {}

    // Exactly one value is allowed, with only whitespace around it. Text such as "1 2" fails at
    // the second number with a position prefix.
    ParseResult run() {
        ParseResult r;
        skipWs();
        Value v;
        if (!value(v, 0)) {
            r.error = where() + error_;
            return r;
        }
        skipWs();
        if (pos_ != t_.size()) {
            r.error = where() + "unexpected text after the end of the document";
            return r;
        }
        r.value = std::move(v);
        return r;
    }

private:
    std::string_view t_;
    std::size_t pos_ = 0;
    std::string error_;

    std::string where() const {
        int line = 1, col = 1;
        for (std::size_t i = 0; i < pos_ && i < t_.size(); ++i) {
            if (t_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        return "line " + std::to_string(line) + " column " + std::to_string(col) + ": ";
    }
    // Only the first message is kept. Callers further up the recursion that also fail cannot
    // overwrite the more precise reason.
    bool fail(std::string what) {
        if (error_.empty()) error_ = std::move(what);
        return false;
    }
    void skipWs() {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
            ++pos_;
    }
    // The cursor moves only on a full match. This lets value try "true", "false" and "null" one
    // after another from the same position.
    bool literal(std::string_view word) {
        if (t_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Each array or object level adds one to the depth, starting at 0 for the top value. Up to 65
    // nested brackets are therefore accepted, and a 66th fails. This bounds the recursion on
    // hostile input.
    bool value(Value& out, int depth) {
        if (depth > 64) return fail("nesting too deep");
        if (pos_ >= t_.size()) return fail("unexpected end of the document");
        char c = t_[pos_];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            std::string s;
            if (!string(s)) return false;
            out = Value(std::move(s));
            return true;
        }
        if (literal("true")) { out = Value(true); return true; }
        if (literal("false")) { out = Value(false); return true; }
        if (literal("null")) { out = Value(); return true; }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail(std::string("unexpected character '") + c + "'");
    }

    // Collects every character that can appear in a number, then requires from_chars to consume
    // all of them. For example, "1-2" stops after the 1 and fails. "1e999" is out of range and
    // also fails. The cursor is reset to the start so the error column points at the number.
    bool number(Value& out) {
        std::size_t start = pos_;
        if (t_[pos_] == '-') ++pos_;
        while (pos_ < t_.size() && ((t_[pos_] >= '0' && t_[pos_] <= '9') || t_[pos_] == '.' || t_[pos_] == 'e' ||
                                    t_[pos_] == 'E' || t_[pos_] == '+' || t_[pos_] == '-'))
            ++pos_;
        double d = 0;
        auto res = std::from_chars(t_.data() + start, t_.data() + pos_, d);
        if (res.ec != std::errc() || res.ptr != t_.data() + pos_ || !std::isfinite(d)) {
            pos_ = start;
            return fail("malformed number");
        }
        out = Value(d);
        return true;
    }

    // Encodes one code point as UTF-8. For example, 0xE9 has 3 in its top bits, which gives the
    // bytes 0xC3 then 0x80|0x29 = 0xA9.
    static void appendUtf8(std::string& s, std::uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads exactly four hex digits, in either case, most significant first. For example, "00e9"
    // gives 0xE9. A short input fails before any byte is read.
    bool hex4(std::uint32_t& v) {
        if (pos_ + 4 > t_.size()) return fail("short \\u escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail("malformed \\u escape");
        }
        return true;
    }

    // Expects the cursor on the opening quote. Bytes other than a quote, a backslash or a control
    // byte are copied unchanged, so UTF-8 already in the text passes through as is.
    bool string(std::string& out) {
        ++pos_;  // opening quote
        while (true) {
            if (pos_ >= t_.size()) return fail("unterminated string");
            char c = t_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= t_.size()) return fail("unterminated string");
            char e = t_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 1 < t_.size() && t_[pos_] == '\\' && t_[pos_ + 1] == 'u') {
                    pos_ += 2;
                    std::uint32_t lo = 0;
                    if (!hex4(lo)) return false;
                    if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    else return fail("unpaired surrogate");
                }
                appendUtf8(out, cp);
                break;
            }
            default: return fail(std::string("unknown escape \\") + e);
            }
        }
    }

    // An empty array is handled before the loop because the loop always expects a value first. As
    // a result, a trailing comma, as in [1,], fails with "unexpected character ']'".
    bool array(Value& out, int depth) {
        ++pos_;
        out = Value::array();
        skipWs();
        if (pos_ < t_.size() && t_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            skipWs();
            Value item;
            if (!value(item, depth + 1)) return false;
            out.push(std::move(item));
            skipWs();
            if (pos_ >= t_.size()) return fail("unterminated array");
            if (t_[pos_] == ',') { ++pos_; continue; }
            if (t_[pos_] == ']') { ++pos_; return true; }
            return fail("expected ',' or ']' in an array");
        }
    }

    // Member names must be quoted strings. Members go through set, so duplicate names follow its
    // replace-in-place rule.
    bool object(Value& out, int depth) {
        ++pos_;
        out = Value::object();
        skipWs();
        if (pos_ < t_.size() && t_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skipWs();
            if (pos_ >= t_.size() || t_[pos_] != '"') return fail("expected a member name in quotes");
            std::string key;
            if (!string(key)) return false;
            skipWs();
            if (pos_ >= t_.size() || t_[pos_] != ':') return fail("expected ':' after a member name");
            ++pos_;
            skipWs();
            Value item;
            if (!value(item, depth + 1)) return false;
            out.set(std::move(key), std::move(item));
            skipWs();
            if (pos_ >= t_.size()) return fail("unterminated object");
            if (t_[pos_] == ',') { ++pos_; continue; }
            if (t_[pos_] == '}') { ++pos_; return true; }
            return fail("expected ',' or '}' in an object");
        }
    }
};


// Each nesting level indents by two more spaces, and empty containers stay on one line. For
// example, {"a":[1]} is written as {, then "a": [ indented 2, then 1 indented 4, then ] indented
// 2, then }.
void writeValue(std::string& out, const Value& v, int indent) {
    std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Type::Number: out += numberText(v.asNumber()); break;
    case Value::Type::String: writeString(out, v.asString()); break;
    case Value::Type::Array:
        if (v.items().empty()) {
            out += "[]";
            break;
        }
        out += "[\n";
        for (std::size_t i = 0; i < v.items().size(); ++i) {
            out += pad + "  ";
            writeValue(out, v.items()[i], indent + 1);
            out += i + 1 < v.items().size() ? ",\n" : "\n";
        }
        out += pad + "]";
        break;
    case Value::Type::Object:
        if (v.members().empty()) {
            out += "{}";
            break;
        }
        out += "{\n";
        for (std::size_t i = 0; i < v.members().size(); ++i) {
            out += pad + "  ";
            writeString(out, v.members()[i].first);
            out += ": ";
            writeValue(out, v.members()[i].second, indent + 1);
            out += i + 1 < v.members().size() ? ",\n" : "\n";
        }
        out += pad + "}";
        break;
    }
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char* hex = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Plain to_chars gives the shortest text that reads back to the same double, so 0.1 is written as
// "0.1". Infinities and NaN have no JSON form and are written as 0.
std::string numberText(double d) {
    if (!std::isfinite(d)) return "0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

ParseResult parse(std::string_view text) { return Parser(text).run(); }

// The document always ends with a newline after the top value.
std::string write(const Value& v) {
    std::string out;
    writeValue(out, v, 0);
    out += '\n';
    return out;
}

}  // namespace sv::audio::json
