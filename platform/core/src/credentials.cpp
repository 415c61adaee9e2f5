// The credential store: one owner-only file in the host root, rewritten
// atomically under a file lock for every change. Nothing here logs a secret.
#include "platform/credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/kernel.h"
#include "platform/time.h"
#include "platform/wstring.h"

namespace {

namespace fs = std::filesystem;

void setError(DWORD e) { SetLastError(e); }

// Every error path goes through here so that the call returns FALSE with the reason left in the
// thread's last error.
BOOL fail(DWORD e) {
    setError(e);
    return FALSE;
}

// One attribute of a credential. Its value is kept as raw bytes and stored on disk as hex.
struct Attr {
    std::u16string keyword;
    DWORD flags = 0;
    std::vector<BYTE> value;
};

// The in-memory form of one stored credential. The defaults describe a generic, machine-persisted
// credential. lastWritten holds a FILETIME count in 100-ns units as one signed 64-bit value; only
// fill splits it into two DWORDs.
struct Cred {
    DWORD type = CRED_TYPE_GENERIC;
    DWORD flags = 0;
    DWORD persist = CRED_PERSIST_LOCAL_MACHINE;
    std::int64_t lastWritten = 0;
    std::u16string target, user, comment, alias;
    std::vector<BYTE> blob;
    std::vector<Attr> attrs;
};

// Orders this process's threads around each load-modify-save. The FileLock taken after it orders
// other processes using the same host root.
std::mutex g_mu;

// Both paths sit in the same credentials directory, and save sets that directory to mode 0700
// before each write.
fs::path storeFile() { return sv::host::pathIn("credentials/store.txt"); }
fs::path lockFile() { return sv::host::pathIn("credentials/store.lock"); }

// Text fields are UTF-8 with '%', tab and line breaks percent-encoded; binary
// fields are hex.
std::string enc(std::u16string_view s) {
    std::string out;
    for (char c : sv::toUtf8(s)) {
        // Only these four bytes are escaped, which keeps a field free of the tab separator and the
        // line breaks that load splits on. All other bytes, multi-byte UTF-8 included, pass
        // through. Example: "50%" becomes "50%25", and a tab becomes "%09".
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            static const char* d = "0123456789ABCDEF";
            out += '%';
            out += d[(static_cast<unsigned char>(c) >> 4) & 15];
            out += d[static_cast<unsigned char>(c) & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Returns the value of one hex digit in either case, or -1 so the caller can reject the field.
int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::u16string> dec(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // An escape needs two more characters, so a lone "%" or "%4" at the end of a field
            // makes the whole field unreadable rather than being kept as text.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexv(s[i + 1]), lo = hexv(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    // The unescaped bytes are UTF-8, so conversion back to UTF-16 happens only after every escape
    // has been resolved.
    return sv::fromUtf8(out);
}

// The output is lowercase, but unhex accepts both cases, so hand-edited uppercase digits still
// load. An empty vector gives an empty field.
std::string hex(const std::vector<BYTE>& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (BYTE x : b) {
        out += d[x >> 4];
        out += d[x & 15];
    }
    return out;
}

std::optional<std::vector<BYTE>> unhex(std::string_view s) {
    // An odd length cannot make whole bytes, so the field is rejected rather than dropping the
    // last digit.
    if (s.size() % 2) return std::nullopt;
    std::vector<BYTE> out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = hexv(s[i]), lo = hexv(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return out;
}

// Succeeds only when the whole field is one number. "12x" fails because from_chars stops before
// the end, and a leading '-' fails for unsigned types.
template <class T>
bool num(std::string_view s, T& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits on every tab without merging, so n tabs give n+1 fields and an empty field between two
// tabs keeps its place; load finds fields by position and relies on this.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> f;
    std::size_t s = 0;
    while (true) {
        std::size_t e = line.find('\t', s);
        f.push_back(line.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s));
        if (e == std::string_view::npos) break;
        s = e + 1;
    }
    return f;
}

// Line: "cred" type flags persist lastWritten target user comment alias blob
// attributeCount, then keyword flags value per attribute.
std::vector<Cred> load() {
    std::vector<Cred> out;
    fs::path file = storeFile();
    auto text = sv::host::readFile(file);
    // A missing or unreadable store reads as an empty one, so the first write creates the file.
    if (!text) return out;
    std::size_t start = 0;
    int lineNo = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + start, end - start);
        // Advancing past the newline before any check lets every continue below move on to the
        // next line; a last line without a newline still parses.
        start = end + 1;
        ++lineNo;
        if (line.empty() || line.front() == '#') continue;
        auto f = splitTabs(line);
        Cred c;
        // The first five fields must be the tag and four whole numbers; the text fields are
        // decoded only if these pass.
        bool ok = f.size() >= 11 && f[0] == "cred" && num(f[1], c.type) && num(f[2], c.flags) &&
                  num(f[3], c.persist) && num(f[4], c.lastWritten);
        std::optional<std::u16string> t, u, cm, al;
        std::optional<std::vector<BYTE>> blob;
        std::size_t nattr = 0;
        if (ok) {
            t = dec(f[5]);
            u = dec(f[6]);
            cm = dec(f[7]);
            al = dec(f[8]);
            blob = unhex(f[9]);
            // The field count must match the attribute count exactly: with 2 attributes a line
            // needs 11 + 3 * 2 = 17 fields, no more and no fewer. An empty target is rejected
            // because fill always copies the target.
            ok = t && u && cm && al && blob && !t->empty() && num(f[10], nattr) && nattr <= CRED_MAX_ATTRIBUTES &&
                 f.size() == 11 + 3 * nattr;
        }
        // Each attribute is a triple of keyword, flags and hex value, starting at field 11. The
        // first bad triple ends the loop and drops the whole line.
        for (std::size_t k = 0; ok && k < nattr; ++k) {
            Attr a;
            auto kw = dec(f[11 + 3 * k]);
            auto val = unhex(f[13 + 3 * k]);
            ok = kw && val && num(f[12 + 3 * k], a.flags);
            if (ok) {
                a.keyword = *kw;
                a.value = *val;
                c.attrs.push_back(std::move(a));
            }
        }
        // A dropped line is not in the returned list, and save writes only loaded records, so the
        // next save leaves the line out of the file.
        if (!ok) {
            // Only the position: the line may hold a secret.
            sv::host::log("credentials: " + file.string() + ":" + std::to_string(lineNo) +
                          ": unreadable entry skipped");
            continue;
        }
        c.target = *t;
        c.user = *u;
        c.comment = *cm;
        c.alias = *al;
        c.blob = *blob;
        out.push_back(std::move(c));
    }
    return out;
}

// Rebuilds the whole file from the given list. load skips the leading '#' line.
bool save(const std::vector<Cred>& creds) {
    std::string text = "# Credential store of the simulated PC. Owner-only; do not share.\n";
    for (const auto& c : creds) {
        text += "cred\t" + std::to_string(c.type) + "\t" + std::to_string(c.flags) + "\t" + std::to_string(c.persist) +
                "\t" + std::to_string(c.lastWritten) + "\t" + enc(c.target) + "\t" + enc(c.user) + "\t" +
                enc(c.comment) + "\t" + enc(c.alias) + "\t" + hex(c.blob) + "\t" + std::to_string(c.attrs.size());
        for (const auto& a : c.attrs)
            text += "\t" + enc(a.keyword) + "\t" + std::to_string(a.flags) + "\t" + hex(a.value);
        text += "\n";
    }
    fs::path file = storeFile();
    ::chmod(file.parent_path().c_str(), 0700);
    // A false result becomes ERROR_CANTWRITE in CredWriteW and CredDeleteW.
    return sv::host::writeFileAtomic(file, text, true);
}

// A null pointer reads as an empty string, which CredWriteW relies on for optional fields such as
// the comment.
std::u16string str(LPCWSTR s) { return s ? std::u16string(s, sv::u16len(s)) : std::u16string(); }

// Records are keyed by type plus target, with targets compared through sv::equalsIgnoreAsciiCase.
// A write whose target differs only in that folded case therefore replaces the existing record.
bool sameTarget(const Cred& c, std::u16string_view target, DWORD type) {
    return c.type == type && sv::equalsIgnoreAsciiCase(c.target, target);
}

// One allocation per record: the struct, then its strings, blob and attributes.
std::size_t recordSize(const Cred& c) {
    // Every string is counted with its terminator, even when fill leaves an empty one out, so the
    // size can only exceed what fill uses; the extra 16 bytes add more room.
    auto sz = [](const std::u16string& s) { return (s.size() + 1) * sizeof(char16_t); };
    std::size_t n = sizeof(CREDENTIALW) + sz(c.target) + sz(c.user) + sz(c.comment) + sz(c.alias) + c.blob.size() +
                    c.attrs.size() * sizeof(CREDENTIAL_ATTRIBUTEW);
    for (const auto& a : c.attrs) n += sz(a.keyword) + a.value.size();
    return n + 16;
}

// Lays one record out in the caller's block: the CREDENTIALW first, then the attribute array, then
// target, comment, user and alias, then the blob, then each attribute's keyword and value. Every
// pointer in the result points inside the same block, so one free releases everything.
void fill(const Cred& c, char* block) {
    auto* r = reinterpret_cast<CREDENTIALW*>(block);
    std::memset(r, 0, sizeof *r);
    char* p = block + sizeof(CREDENTIALW);
    auto put = [&](const std::u16string& s) {
        auto* dst = reinterpret_cast<char16_t*>(p);
        std::memcpy(dst, s.c_str(), (s.size() + 1) * sizeof(char16_t));
        p += (s.size() + 1) * sizeof(char16_t);
        return dst;
    };
    // The attribute array is reserved before any string is copied, so put moves p past it and
    // never writes over the entries the loop below fills.
    auto* attrs = reinterpret_cast<CREDENTIAL_ATTRIBUTEW*>(p);
    p += c.attrs.size() * sizeof(CREDENTIAL_ATTRIBUTEW);
    r->Flags = c.flags;
    r->Type = c.type;
    r->TargetName = put(c.target);
    // Empty optional strings come back as null pointers, not empty strings. The target is never
    // empty because load and CredWriteW both reject that.
    r->Comment = c.comment.empty() ? nullptr : put(c.comment);
    r->UserName = c.user.empty() ? nullptr : put(c.user);
    r->TargetAlias = c.alias.empty() ? nullptr : put(c.alias);
    // lastWritten is reinterpreted as unsigned and split: the low 32 bits go to dwLowDateTime and
    // the high 32 bits to dwHighDateTime.
    r->LastWritten.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(c.lastWritten) & 0xFFFFFFFFu);
    r->LastWritten.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(c.lastWritten) >> 32);
    r->Persist = c.persist;
    r->CredentialBlobSize = static_cast<DWORD>(c.blob.size());
    if (!c.blob.empty()) {
        r->CredentialBlob = reinterpret_cast<BYTE*>(p);
        std::memcpy(p, c.blob.data(), c.blob.size());
        p += c.blob.size();
    }
    r->AttributeCount = static_cast<DWORD>(c.attrs.size());
    r->Attributes = c.attrs.empty() ? nullptr : attrs;
    for (std::size_t i = 0; i < c.attrs.size(); ++i) {
        attrs[i].Keyword = put(c.attrs[i].keyword);
        attrs[i].Flags = c.attrs[i].flags;
        attrs[i].ValueSize = static_cast<DWORD>(c.attrs[i].value.size());
        // Value is set even for an empty value; it then points at the next free byte, and
        // ValueSize is 0.
        attrs[i].Value = reinterpret_cast<BYTE*>(p);
        if (!c.attrs[i].value.empty()) std::memcpy(p, c.attrs[i].value.data(), c.attrs[i].value.size());
        p += c.attrs[i].value.size();
    }
}

// Rounds up to a multiple of 8 so that each record in CredEnumerateW's block starts aligned: 13
// becomes 16, and 16 stays 16.
std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

// The checks run in a fixed order, each with its own error, so argument errors such as
// ERROR_INVALID_FLAGS or ERROR_NOT_SUPPORTED appear before any length check or file access.
BOOL CredWriteW(PCCREDENTIALW credential, DWORD flags) {
    if (!credential || !credential->TargetName || !*credential->TargetName) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~CRED_PRESERVE_CREDENTIAL_BLOB) return fail(ERROR_INVALID_FLAGS);
    const CREDENTIALW& in = *credential;
    // Only generic credentials are stored; every other type is refused before anything is read.
    if (in.Type != CRED_TYPE_GENERIC) return fail(ERROR_NOT_SUPPORTED);
    if (in.Persist < CRED_PERSIST_SESSION || in.Persist > CRED_PERSIST_ENTERPRISE) return fail(ERROR_INVALID_PARAMETER);
    if (in.CredentialBlobSize > CRED_MAX_CREDENTIAL_BLOB_SIZE || (in.CredentialBlobSize && !in.CredentialBlob))
        return fail(ERROR_INVALID_PARAMETER);
    if (in.AttributeCount > CRED_MAX_ATTRIBUTES || (in.AttributeCount && !in.Attributes))
        return fail(ERROR_INVALID_PARAMETER);
    Cred c;
    c.type = in.Type;
    c.flags = in.Flags;
    c.persist = in.Persist;
    c.target = str(in.TargetName);
    c.user = str(in.UserName);
    c.comment = str(in.Comment);
    c.alias = str(in.TargetAlias);
    // Lengths are counted in UTF-16 code units, without the terminator.
    if (c.target.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH || c.user.size() > CRED_MAX_USERNAME_LENGTH ||
        c.comment.size() > CRED_MAX_STRING_LENGTH || c.alias.size() > CRED_MAX_STRING_LENGTH)
        return fail(ERROR_INVALID_PARAMETER);
    if (in.CredentialBlobSize) c.blob.assign(in.CredentialBlob, in.CredentialBlob + in.CredentialBlobSize);
    for (DWORD i = 0; i < in.AttributeCount; ++i) {
        const auto& a = in.Attributes[i];
        if (!a.Keyword || a.ValueSize > CRED_MAX_VALUE_SIZE || (a.ValueSize && !a.Value))
            return fail(ERROR_INVALID_PARAMETER);
        // A null Value with ValueSize 0 builds an empty range, so the attribute is stored with an
        // empty value.
        c.attrs.push_back(Attr{str(a.Keyword), a.Flags, std::vector<BYTE>(a.Value, a.Value + a.ValueSize)});
    }
    // The timestamp is taken before the locks, so it records when the call ran, not when the file
    // was written.
    c.lastWritten = sv::host::nowFileTime();
    // A pending code from sv::faults::take for this point fails the call with that code before any
    // lock is taken or the file is touched.
    if (auto f = sv::faults::take("credentials.write")) return fail(static_cast<DWORD>(f));
    std::lock_guard lock(g_mu);
    // Load, change and save all happen while both locks are held, so two writers, in this process
    // or another, cannot overwrite each other's changes.
    sv::host::FileLock flock(lockFile());
    auto all = load();
    auto it = std::find_if(all.begin(), all.end(), [&](const Cred& e) { return sameTarget(e, c.target, c.type); });
    if (it != all.end()) {
        // With CRED_PRESERVE_CREDENTIAL_BLOB, the stored secret is carried over and the caller's
        // blob is ignored. The replaced record keeps its position in the file.
        if (flags & CRED_PRESERVE_CREDENTIAL_BLOB) c.blob = it->blob;
        *it = std::move(c);
    } else {
        // There is nothing to preserve, so with this flag a write to a new target fails instead of
        // creating it.
        if (flags & CRED_PRESERVE_CREDENTIAL_BLOB) return fail(ERROR_NOT_FOUND);
        all.push_back(std::move(c));
    }
    if (!save(all)) return fail(ERROR_CANTWRITE);
    setError(ERROR_SUCCESS);
    return TRUE;
}

// On success, *credential receives one malloc'd block built by fill, which the caller releases
// with CredFree.
BOOL CredReadW(LPCWSTR targetName, DWORD type, DWORD flags, PCREDENTIALW* credential) {
    if (!targetName || !*targetName || !credential) return fail(ERROR_INVALID_PARAMETER);
    if (flags) return fail(ERROR_INVALID_FLAGS);
    if (auto f = sv::faults::take("credentials.read")) return fail(static_cast<DWORD>(f));
    std::lock_guard lock(g_mu);
    std::u16string target = str(targetName);
    std::vector<Cred> all;
    {
        // The file lock covers only the load; the caller's copy is built from the in-memory list
        // after the lock is released.
        sv::host::FileLock flock(lockFile());
        all = load();
    }
    // The first record matching both type and target wins.
    for (const auto& c : all) {
        if (!sameTarget(c, target, type)) continue;
        char* block = static_cast<char*>(std::malloc(recordSize(c)));
        if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
        fill(c, block);
        *credential = reinterpret_cast<PCREDENTIALW>(block);
        setError(ERROR_SUCCESS);
        return TRUE;
    }
    return fail(ERROR_NOT_FOUND);
}

// Removes only the first matching record, and rewrites the file only when a record was found.
BOOL CredDeleteW(LPCWSTR targetName, DWORD type, DWORD flags) {
    if (!targetName || !*targetName) return fail(ERROR_INVALID_PARAMETER);
    if (flags) return fail(ERROR_INVALID_FLAGS);
    if (auto f = sv::faults::take("credentials.delete")) return fail(static_cast<DWORD>(f));
    std::lock_guard lock(g_mu);
    sv::host::FileLock flock(lockFile());
    auto all = load();
    std::u16string target = str(targetName);
    auto it = std::find_if(all.begin(), all.end(), [&](const Cred& e) { return sameTarget(e, target, type); });
    if (it == all.end()) return fail(ERROR_NOT_FOUND);
    all.erase(it);
    if (!save(all)) return fail(ERROR_CANTWRITE);
    setError(ERROR_SUCCESS);
    return TRUE;
}

// A null filter lists every record. CRED_ENUMERATE_ALL_CREDENTIALS is the only accepted flag, and
// it may not be combined with a filter.
BOOL CredEnumerateW(LPCWSTR filter, DWORD flags, DWORD* count, PCREDENTIALW** credentials) {
    if (!count || !credentials) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~CRED_ENUMERATE_ALL_CREDENTIALS) return fail(ERROR_INVALID_FLAGS);
    if ((flags & CRED_ENUMERATE_ALL_CREDENTIALS) && filter) return fail(ERROR_INVALID_FLAGS);
    if (auto f = sv::faults::take("credentials.enumerate")) return fail(static_cast<DWORD>(f));
    std::u16string pattern = str(filter);
    // A trailing '*' turns the filter into a case-folded prefix match: "web*" matches both
    // "WebMail" and "web". A '*' anywhere else is matched literally, and without a trailing '*'
    // the filter must match the whole target.
    bool prefix = !pattern.empty() && pattern.back() == u'*';
    if (prefix) pattern.pop_back();
    std::lock_guard lock(g_mu);
    std::vector<Cred> all;
    {
        sv::host::FileLock flock(lockFile());
        all = load();
    }
    std::vector<const Cred*> hits;
    for (const auto& c : all) {
        if (filter) {
            std::u16string_view t = c.target;
            if (prefix ? !(t.size() >= pattern.size() && sv::equalsIgnoreAsciiCase(t.substr(0, pattern.size()), pattern))
                       : !sv::equalsIgnoreAsciiCase(t, pattern))
                continue;
        }
        hits.push_back(&c);
    }
    // An empty result is an error rather than a count of zero, and *count and *credentials are
    // left untouched.
    if (hits.empty()) return fail(ERROR_NOT_FOUND);
    // Results are ordered by lowercased target, whatever their order in the file.
    std::sort(hits.begin(), hits.end(), [](const Cred* a, const Cred* b) {
        return sv::asciiLower(a->target) < sv::asciiLower(b->target);
    });
    // One block holds the pointer array followed by the records, each record rounded up to 8
    // bytes. With 3 hits and 8-byte pointers the array takes 24 bytes, so the first record starts
    // at offset 24 and each later one at the previous offset plus align8(recordSize).
    std::size_t total = align8(hits.size() * sizeof(PCREDENTIALW));
    for (const Cred* c : hits) total += align8(recordSize(*c));
    char* block = static_cast<char*>(std::malloc(total));
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
    auto** array = reinterpret_cast<PCREDENTIALW*>(block);
    std::size_t off = align8(hits.size() * sizeof(PCREDENTIALW));
    for (std::size_t i = 0; i < hits.size(); ++i) {
        fill(*hits[i], block + off);
        array[i] = reinterpret_cast<PCREDENTIALW>(block + off);
        off += align8(recordSize(*hits[i]));
    }
    *count = static_cast<DWORD>(hits.size());
    *credentials = array;
    setError(ERROR_SUCCESS);
    return TRUE;
}

// CredReadW and CredEnumerateW each hand out a single malloc'd block, so one free releases the
// whole result, pointers and records included.
void CredFree(void* buffer) { std::free(buffer); }
