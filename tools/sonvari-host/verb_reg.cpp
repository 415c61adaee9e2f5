// reg: look at and change the simulated PC's registry.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/wstring.h"
#include "verbs.h"

namespace {

using sv::tool::Args;

// Prints the failing step with its LSTATUS code and gives exit 1 for every failed registry call.
int regError(const std::string& what, LSTATUS st) {
    std::fprintf(stderr, "sonvari-host: reg: %s (error %ld)\n", what.c_str(), static_cast<long>(st));
    return 1;
}

// Returns null for any type without a case here, so typeText can fall back to the numeric form.
const char* typeName(DWORD t) {
    switch (t) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_QWORD: return "REG_QWORD";
        default: return nullptr;
    }
}

// Bytes are joined as uppercase hex pairs with no separator, the same form that set accepts for
// REG_BINARY.
std::string hexBytes(const std::vector<BYTE>& d) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (BYTE b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string dataText(DWORD type, const std::vector<BYTE>& d) {
    if (type == REG_SZ || type == REG_EXPAND_SZ) return sv::toUtf8(sv::reg::bytesToString(d));
    if (type == REG_MULTI_SZ) {
        std::string s;
        for (const auto& part : sv::reg::bytesToMultiString(d)) {
            // Parts are joined with the two characters backslash and 0, the separator that set
            // splits on.
            if (!s.empty()) s += "\\0";
            s += sv::toUtf8(part);
        }
        return s;
    }
    // A number is shown only when the byte count matches the type. A 4-byte REG_DWORD 78 56 34 12
    // is assembled from the last byte down to give 0x12345678, printed in lowercase hex. Any other
    // size falls through to raw hex bytes.
    if ((type == REG_DWORD && d.size() == 4) || (type == REG_QWORD && d.size() == 8)) {
        std::uint64_t v = 0;
        for (std::size_t i = d.size(); i-- > 0;) v = (v << 8) | d[i];
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
        return "0x" + std::string(buf, r.ptr);
    }
    return hexBytes(d);
}

std::string typeText(DWORD t) {
    if (const char* n = typeName(t)) return n;
    // An unnamed type such as 42 prints as REG_42.
    return "REG_" + std::to_string(t);
}

// Reports a bad root as a usage error itself, so callers just return 2 when it fails.
bool openKey(const std::string& path, HKEY* root, std::u16string* sub) {
    if (!sv::reg::splitKeyPath(sv::fromUtf8(path), root, sub)) {
        sv::tool::usageError("reg: unknown root in '" + path + "' (use HKCU, HKLM or HKCR)");
        return false;
    }
    return true;
}

// "@" names the default value, which the registry keeps under the empty name.
std::u16string valueName(const std::string& s) { return s == "@" ? std::u16string() : sv::fromUtf8(s); }

void printValue(const std::u16string& name, const sv::reg::Value& v) {
    std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : sv::toUtf8(name).c_str(), typeText(v.type).c_str(),
                dataText(v.type, v.data).c_str());
}

int query(const Args& a) {
    if (a.size() < 2 || a.size() > 3) return sv::tool::usageError("reg query KEY [VALUE]");
    HKEY root;
    std::u16string sub;
    if (!openKey(a[1], &root, &sub)) return 2;
    HKEY h;
    // The key is opened for reading only, and a missing key ends the query with an error before
    // the key path is printed.
    if (LSTATUS st = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &h)) return regError("cannot open " + a[1], st);
    std::printf("%s\n", a[1].c_str());
    int rc = 0;
    if (a.size() == 3) {
        auto v = sv::reg::readValue(h, u"", valueName(a[2]));
        if (v)
            printValue(valueName(a[2]), *v);
        else
            rc = regError("no value '" + a[2] + "' in " + a[1], ERROR_FILE_NOT_FOUND);
    } else {
        for (DWORD i = 0;; ++i) {
            // chars is reset each round because RegEnumValueW replaces it with the written length.
            // The value is then read again through readValue, and one that cannot be read is
            // skipped without a message.
            std::vector<char16_t> name(REG_MAX_VALUE_NAME + 1);
            DWORD chars = static_cast<DWORD>(name.size()), type = 0, size = 0;
            LSTATUS st = RegEnumValueW(h, i, name.data(), &chars, nullptr, &type, nullptr, &size);
            if (st == ERROR_NO_MORE_ITEMS) break;
            if (st) {
                rc = regError("cannot list values", st);
                break;
            }
            std::u16string n(name.data(), chars);
            if (auto v = sv::reg::readValue(h, u"", n)) printValue(n, *v);
        }
        bool first = true;
        for (DWORD i = 0;; ++i) {
            char16_t name[REG_MAX_KEY_NAME + 1];
            DWORD chars = REG_MAX_KEY_NAME + 1;
            LSTATUS st = RegEnumKeyExW(h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
            if (st == ERROR_NO_MORE_ITEMS) break;
            if (st) {
                rc = regError("cannot list subkeys", st);
                break;
            }
            // A blank line separates the values from the subkeys and is printed only before the
            // first subkey.
            if (first) std::printf("\n");
            first = false;
            std::printf("%s\\%s\n", a[1].c_str(), sv::toUtf8(std::u16string_view(name, chars)).c_str());
        }
    }
    RegCloseKey(h);
    return rc;
}

bool parseNumber(const std::string& s, std::uint64_t* v) {
    const char* b = s.data();
    const char* e = s.data() + s.size();
    int base = 10;
    // As in the other number parsers, "0x" alone is parsed as decimal and fails at the 'x', while
    // "0x10" gives 16.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        b += 2;
        base = 16;
    }
    auto r = std::from_chars(b, e, *v, base);
    return b != e && r.ec == std::errc() && r.ptr == e;
}

int set(const Args& a) {
    if (a.size() != 5) return sv::tool::usageError("reg set KEY VALUE TYPE DATA");
    HKEY root;
    std::u16string sub;
    if (!openKey(a[1], &root, &sub)) return 2;
    const std::string& type = a[3];
    const std::string& data = a[4];
    sv::reg::Value v;
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        v = {type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ, sv::reg::stringBytes(sv::fromUtf8(data))};
    } else if (type == "REG_MULTI_SZ") {
        std::vector<std::u16string> parts;
        std::size_t s = 0;
        // Splits on the literal two characters \0, so "a\0b" gives a and b. Empty data gives no
        // strings at all.
        while (!data.empty()) {
            std::size_t e = data.find("\\0", s);
            parts.push_back(sv::fromUtf8(data.substr(s, e == std::string::npos ? std::string::npos : e - s)));
            if (e == std::string::npos) break;
            s = e + 2;
        }
        // Adjacent or trailing separators, as in "a\0" or "a\0\0b", produce an empty part and are
        // refused.
        for (const auto& p : parts)
            if (p.empty()) return sv::tool::usageError("reg set: REG_MULTI_SZ strings cannot be empty");
        v = {REG_MULTI_SZ, sv::reg::multiStringBytes(parts)};
    } else if (type == "REG_DWORD" || type == "REG_QWORD") {
        std::uint64_t n = 0;
        bool dw = type == "REG_DWORD";
        // REG_DWORD rejects anything above 0xFFFFFFFF instead of truncating, while REG_QWORD takes
        // the full 64-bit range.
        if (!parseNumber(data, &n) || (dw && n > 0xFFFFFFFFull))
            return sv::tool::usageError("reg set: '" + data + "' is not a " + type + " number");
        v.type = dw ? REG_DWORD : REG_QWORD;
        // Bytes are stored lowest first, so 0x1234 as a DWORD becomes 34 12 00 00.
        for (int i = 0; i < (dw ? 4 : 8); ++i) v.data.push_back(static_cast<BYTE>(n >> (8 * i)));
    } else if (type == "REG_BINARY" || type == "REG_NONE") {
        v.type = type == "REG_BINARY" ? REG_BINARY : REG_NONE;
        if (data.size() % 2) return sv::tool::usageError("reg set: binary data needs an even number of hex digits");
        for (std::size_t i = 0; i < data.size(); i += 2) {
            unsigned b = 0;
            // Each two-character pair is parsed on its own, so "0A1b" gives 0A 1B, while a pair
            // such as "0G" is refused.
            auto r = std::from_chars(data.data() + i, data.data() + i + 2, b, 16);
            if (r.ec != std::errc() || r.ptr != data.data() + i + 2)
                return sv::tool::usageError("reg set: '" + data + "' is not hex");
            v.data.push_back(static_cast<BYTE>(b));
        }
    } else {
        return sv::tool::usageError("reg set: unknown type " + type);
    }
    if (LSTATUS st = sv::reg::writeValue(root, sub, valueName(a[2]), v)) return regError("cannot set value", st);
    return 0;
}

int del(const Args& a) {
    if (a.size() < 2 || a.size() > 3) return sv::tool::usageError("reg delete KEY [VALUE]");
    HKEY root;
    std::u16string sub;
    if (!openKey(a[1], &root, &sub)) return 2;
    if (a.size() == 3) {
        if (LSTATUS st = RegDeleteKeyValueW(root, sub.c_str(), valueName(a[2]).c_str()))
            return regError("cannot delete value '" + a[2] + "'", st);
        return 0;
    }
    // An empty subkey means the path named only a root, so a whole hive is never removed.
    if (sub.empty()) return sv::tool::usageError("reg delete: a whole hive cannot be deleted");
    // Without a value name, the key and everything below it are deleted in one call.
    if (LSTATUS st = RegDeleteTreeW(root, sub.c_str())) return regError("cannot delete " + a[1], st);
    return 0;
}

int exportKey(const Args& a) {
    if (a.size() != 3) return sv::tool::usageError("reg export KEY FILE");
    HKEY root;
    std::u16string sub;
    if (!openKey(a[1], &root, &sub)) return 2;
    if (LSTATUS st = sv::reg::exportFile(root, sub, a[2])) return regError("cannot export " + a[1], st);
    return 0;
}

int run(const Args& a) {
    if (a.empty()) return sv::tool::usageError("reg needs query, set, delete or export");
    if (a[0] == "query") return query(a);
    if (a[0] == "set") return set(a);
    if (a[0] == "delete") return del(a);
    if (a[0] == "export") return exportKey(a);
    return sv::tool::usageError("unknown reg command '" + a[0] + "'");
}

const sv::tool::Verb kReg{
    "reg", "reg query KEY [VALUE] | set KEY VALUE TYPE DATA | delete KEY [VALUE] | export KEY FILE",
    "The registry of the host. KEY is a full path such as HKCU\\Software\\Sonvari\\Sonvari\n"
    "(roots HKCU, HKLM, HKCR or their long names); VALUE '@' is the default value.\n"
    "query prints the values (or one) and the subkeys; set writes a value of TYPE\n"
    "REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (strings separated by \\0), REG_DWORD,\n"
    "REG_QWORD (decimal or 0x hex), REG_BINARY or REG_NONE (hex digits); delete removes\n"
    "a value, or the key with everything below it; export writes the key as a regedit\n"
    "file (UTF-16, \"Windows Registry Editor Version 5.00\").",
    &run};
SV_TOOL_VERB(kReg);

}  // namespace
