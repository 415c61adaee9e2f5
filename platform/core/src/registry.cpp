// The registry of the simulated PC. One process-wide table of hives and
// handles under one mutex; each hive is mirrored from its text file, which is
// looked at (stat) on every call and read again when it changed.
#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/time.h"
#include "platform/wstring.h"
#include "registry_internal.h"

namespace fs = std::filesystem;
using sv::reg::detail::Node;
using sv::reg::detail::ValueRec;

namespace sv::reg::detail {
// Fill an empty root with the standard keys of a new machine or user hive; seed calls them, and
// refreshLocked reaches seed only when that hive's file is missing.
void seedMachineHive(Node& root);
void seedUserHive(Node& root);
}  // namespace sv::reg::detail

namespace {

// Generic access bits in the Windows access-mask layout; normaliseAccess adds the matching set of
// key rights for each one that is present.
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;


// Identity of a file as seen by stat. Device and inode tell a file replaced by rename from the old
// one, and size and modification time tell an edit in place. Two signatures are equal only when
// every field matches, so a change in any one of them makes refreshLocked read the file again.
struct FileSig {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileSig&) const = default;
};

// A path that cannot be stat'ed gives the default signature with exists false, which differs from
// the signature of any existing file.
FileSig statSig(const fs::path& p) {
    struct stat st {};
    FileSig s;
    if (::stat(p.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    // Nanoseconds since the Unix epoch: 2 s and 500 ns give 2,000,000,500.
    s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

enum class HiveKind { Machine, User, App };

// In-memory mirror of one hive file. lockFile serialises read-modify-write, stampFile is rewritten
// after each write, and linkDir holds per-vendor and per-app links to the stamp file.
struct Hive {
    HiveKind kind = HiveKind::Machine;
    fs::path file, lockFile, stampFile, linkDir;
    std::u16string rootName;
    // The whole tree is replaced on each reload, so a Node pointer from an earlier lookup may be
    // invalidated by the next refresh of this hive.
    std::unique_ptr<Node> root = std::make_unique<Node>();
    // Signature of the file as last read or written; refreshLocked compares the current stat
    // against it.
    FileSig sig;
    // False forces the next refresh to read the file even when the signature is unchanged;
    // writeLocked and mutate clear it when a write fails.
    bool loaded = false;
    bool damaged = false;     // the file on disk did not parse cleanly
    bool unreadable = false;  // the file exists but cannot be read
};

// Where a handle points: a hive and the path below its root, or the merged
// classes view with a path below "Classes".
struct KeyRef {
    // When true, hive is null and path is relative to the merged Classes view; userClasses and
    // machineClasses map it to the two real places.
    bool classes = false;
    Hive* hive = nullptr;
    std::vector<std::u16string> path;
};

// Rights are normalised when the handle is created; predefined keys are not stored in the table,
// so baseOf gives them KEY_ALL_ACCESS.
struct HandleRec {
    KeyRef ref;
    REGSAM access = 0;
};

// Guards every global below and every hive tree; each public entry point takes it before calling
// checkRootLocked.
std::mutex g_mu;
// Host root generation the current hives were built for; a different value from
// sv::host::generation() makes checkRootLocked rebuild everything.
std::uint64_t g_rootGeneration = 0;
// Never destroyed: a thread the program leaves running at its end may still
// use it while the process's exit handlers run.
std::unique_ptr<Hive>& g_machine = *new std::unique_ptr<Hive>;
std::unique_ptr<Hive>& g_user = *new std::unique_ptr<Hive>;
std::vector<std::unique_ptr<Hive>>& g_appHives = *new std::vector<std::unique_ptr<Hive>>;
std::unordered_map<std::uintptr_t, HandleRec>& g_handles = *new std::unordered_map<std::uintptr_t, HandleRec>;
// Handle values start at 0x1000 and grow by 4. A root change clears the table but not this
// counter, so a handle from the old root does not collide with a new one and returns
// ERROR_INVALID_HANDLE.
std::uintptr_t g_nextHandle = 0x1000;
// While set, HKEY_CURRENT_USER and the user side of the classes view resolve to g_userOverride
// instead of the user hive.
bool g_userOverridden = false;
KeyRef& g_userOverride = *new KeyRef;
// Called after each successful RegOverridePredefKey, outside g_mu.
std::vector<std::function<void()>>& g_overrideListeners = *new std::vector<std::function<void()>>;

// Sixteen lowercase hex digits, most significant first: 0x2a gives "000000000000002a".
std::string hexId(std::uint64_t v) {
    static const char* d = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = d[v & 15];
    return s;
}

// The machine hive uses the name "HKLM" and any other kind "HKCU" for its file and link folder;
// the lock and stamp files sit beside the hive file.
void makeHive(std::unique_ptr<Hive>& slot, HiveKind kind) {
    slot = std::make_unique<Hive>();
    slot->kind = kind;
    const char* id = kind == HiveKind::Machine ? "HKLM" : "HKCU";
    slot->file = sv::host::pathIn(std::string("registry/") + id + ".reg");
    slot->lockFile = slot->file.string() + ".lock";
    slot->stampFile = slot->file.string() + ".stamp";
    slot->linkDir = sv::host::root() / "registry" / "apps" / id;
    slot->rootName = kind == HiveKind::Machine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_CURRENT_USER";
}

// Called with g_mu held: a new host root drops everything of the old one.
void checkRootLocked() {
    // A null g_machine also forces a rebuild, which is the state resetForTests leaves. Dropping
    // the handle table and the app hives together keeps any remaining handle from pointing at a
    // destroyed Hive.
    std::uint64_t gen = sv::host::generation();
    if (gen == g_rootGeneration && g_machine) return;
    g_rootGeneration = gen;
    g_handles.clear();
    g_appHives.clear();
    g_userOverridden = false;
    g_userOverride = KeyRef{};
    makeHive(g_machine, HiveKind::Machine);
    makeHive(g_user, HiveKind::User);
}

void logProblem(const Hive& h, int line, const std::string& message) {
    sv::host::log("registry: " + h.file.string() + ":" + std::to_string(line) + ": " + message);
}

// App hives get no standard keys and start empty.
void seed(Hive& h, Node& root) {
    if (h.kind == HiveKind::Machine) sv::reg::detail::seedMachineHive(root);
    if (h.kind == HiveKind::User) sv::reg::detail::seedUserHive(root);
}

// Reads the file into the hive (caller holds g_mu; the file lock is optional).
void loadFromDisk(Hive& h, const FileSig& sig) {
    // The tree is replaced before parsing so nothing of the old tree mixes with the new content. A
    // missing file leaves the root empty; an unreadable one also leaves it empty but sets
    // unreadable, and writeLocked then refuses to overwrite that file.
    h.root = std::make_unique<Node>();
    h.damaged = false;
    h.unreadable = false;
    if (sig.exists) {
        auto text = sv::host::readFile(h.file);
        if (!text) {
            h.unreadable = true;
            logProblem(h, 0, "cannot read the hive file; it is left untouched");
        } else {
            std::vector<sv::reg::detail::ParseProblem> problems;
            sv::reg::detail::parseRegText(*text, h.rootName, *h.root, problems);
            if (!problems.empty()) {
                h.damaged = true;
                std::size_t shown = 0;
                for (const auto& p : problems) {
                    // At most 20 problems are logged one by one: with 25, the first 20 are logged,
                    // the 21st trips the check, and a summary "... and 5 more problems" ends the
                    // loop.
                    if (++shown > 20) {
                        logProblem(h, p.line, "... and " + std::to_string(problems.size() - 20) + " more problems");
                        break;
                    }
                    logProblem(h, p.line, p.message);
                }
            }
        }
    }
    // The signature is kept even for an unreadable file, so the same file is not read again until
    // it changes.
    h.sig = sig;
    h.loaded = true;
}

void bumpStamp(Hive& h) {
    // A new size every time (the length cycles) and a new file, so a cache
    // comparing size and time always notices.
    auto old = statSig(h.stampFile);
    // Length trace: no stamp gives 1; a stamp of size 1 gives 2; size 30 gives 31; size 31 gives 1
    // again. The text is len-1 dots and a newline, so len 1 writes only "\n".
    std::size_t len = old.exists ? static_cast<std::size_t>(old.size % 31) + 1 : 1;
    std::string text(len, '.');
    text.back() = '\n';
    sv::host::writeFileAtomic(h.stampFile, text);
}

// Names become path components under the link folder, so empty names, "." and "..", and names
// containing a slash or NUL are skipped.
bool linkNameUsable(std::u16string_view n) {
    if (n.empty() || n == u"." || n == u"..") return false;
    for (char16_t c : n)
        if (c == u'/' || c == 0) return false;
    return true;
}

// Links "<vendor>/<app>.reg" and "<vendor>.reg" in the hive's link folder to
// its stamp file, for every key "Software\<vendor>\<app>".
void ensureLinks(Hive& h) {
    // Only keys one and two levels below "Software" get links, as "<vendor>.reg" and
    // "<vendor>/<app>.reg".
    Node* software = h.root->child(u"Software");
    if (!software) return;
    std::error_code ec;
    auto link = [&](const fs::path& p) {
        struct stat st {};
        // A symbolic link already in place is kept whatever its target.
        if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
        // Missing, or replaced by a plain file (a settings library saving its
        // change mark): put the link (back) in place in one step.
        fs::create_directories(p.parent_path(), ec);
        // The link is made under a temporary name carrying the process id and then renamed over
        // the final name, so the old entry is replaced in one step. Errors are not reported; a
        // failed create or rename removes the temporary name.
        fs::path tmp = p;
        tmp += ".link." + std::to_string(::getpid());
        fs::remove(tmp, ec);
        fs::create_symlink(h.stampFile, tmp, ec);
        if (!ec) fs::rename(tmp, p, ec);
        if (ec) fs::remove(tmp, ec);
    };
    // The stamp file is created first so the links have a target.
    if (!fs::exists(h.stampFile, ec)) bumpStamp(h);
    for (const auto& [k1, vendor] : software->subkeys) {
        if (!linkNameUsable(vendor->name)) continue;
        fs::path vendorDir = h.linkDir / sv::toUtf8(vendor->name);
        link(h.linkDir / (sv::toUtf8(vendor->name) + ".reg"));
        for (const auto& [k2, app] : vendor->subkeys) {
            if (!linkNameUsable(app->name)) continue;
            link(vendorDir / (sv::toUtf8(app->name) + ".reg"));
        }
    }
}

bool writeLocked(Hive& h) {
    // Refusing here keeps an unreadable hive file from being replaced by the empty tree
    // loadFromDisk left in memory.
    if (h.unreadable) return false;
    std::error_code ec;
    if (h.damaged && fs::exists(h.file, ec)) {
        // Keep the damaged file for a person to look at before replacing it.
        int n = 1;
        fs::path copy;
        do {
            copy = h.file.string() + ".corrupt-" + std::to_string(n++);
        } while (fs::exists(copy, ec) && n < 100000);
        auto old = sv::host::readFile(h.file);
        // If the damaged file cannot be copied, nothing is written and damaged stays set, so the
        // next write tries again.
        if (!old || !sv::host::writeFileAtomic(copy, *old)) {
            logProblem(h, 0, "cannot keep a copy of the damaged hive; not writing");
            return false;
        }
        logProblem(h, 0, "damaged hive kept as " + copy.string() + " before writing");
    }
    std::string text = sv::reg::detail::writeRegText(*h.root, h.rootName, h.kind == HiveKind::App);
    if (!sv::host::writeFileAtomic(h.file, text)) {
        h.loaded = false;  // memory is ahead of the file: read it again next time
        return false;
    }
    // After a good write the stored signature matches the new file, so the next refresh does not
    // read back this process's own write; the stamp is then bumped and the links are checked.
    h.damaged = false;
    h.sig = statSig(h.file);
    bumpStamp(h);
    ensureLinks(h);
    return true;
}

// Brings the hive up to date with its file (caller holds g_mu). A missing
// machine or user hive is a fresh PC: it is made with its standard keys.
void refreshLocked(Hive& h, bool fileLockHeld = false) {
    // The common case is one stat and an equal signature, with nothing read.
    FileSig sig = statSig(h.file);
    if (h.loaded && sig == h.sig) return;
    // A missing machine or user file is checked again under the lock file, since another process
    // may have created it between the two stats; only if it is still missing is the seeded hive
    // built and written. A missing app hive file goes to loadFromDisk and stays empty.
    if (!sig.exists && h.kind != HiveKind::App) {
        std::optional<sv::host::FileLock> lock;
        if (!fileLockHeld) lock.emplace(h.lockFile);
        sig = statSig(h.file);
        if (!sig.exists) {
            h.root = std::make_unique<Node>();
            seed(h, *h.root);
            h.damaged = false;
            h.unreadable = false;
            h.loaded = true;
            // The result is ignored: the seeded tree stays in memory, and a failed write clears
            // loaded so the next call tries again.
            writeLocked(h);
            return;
        }
    }
    loadFromDisk(h, sig);
    ensureLinks(h);
}

// Runs a change as read-modify-write under the hive's file lock.
template <class Fn>
LSTATUS mutate(Hive& h, Fn&& fn) {
    // The lock is held from the refresh through the write, so fn works on the file content current
    // under the lock, and writers using the same lock file cannot interleave.
    sv::host::FileLock lock(h.lockFile);
    refreshLocked(h, true);
    bool changed = false;
    LSTATUS st = fn(*h.root, changed);
    // fn reports through changed whether it altered the tree; without a change nothing is written
    // and the stamp is untouched.
    if (st != ERROR_SUCCESS || !changed) return st;
    if (!writeLocked(h)) {
        // The tree now holds a change the file lacks; clearing loaded makes the next refresh
        // replace it from the file.
        h.loaded = false;
        return static_cast<LSTATUS>(ERROR_CANTWRITE);
    }
    return ERROR_SUCCESS;
}

// Walks at most upto components and returns nullptr at the first missing child. Passing
// path.size()-1 gives the parent: for {"A","B"} it returns the node for A.
Node* resolve(Node* n, const std::vector<std::u16string>& path, std::size_t upto = static_cast<std::size_t>(-1)) {
    std::size_t end = std::min(upto, path.size());
    for (std::size_t i = 0; i < end && n; ++i) n = n->child(path[i]);
    return n;
}

// Ignores any override; callers that honour it check g_userOverridden first.
Hive* userHive() { return g_user.get(); }

// The two places behind a classes-view path: the user's and the machine's.
KeyRef userClasses(const std::vector<std::u16string>& rel) {
    // Under an override its path is the prefix: an override path {"X"} and rel {".txt"} give
    // X\Software\Classes\.txt in the override's hive.
    KeyRef r;
    if (g_userOverridden) {
        r = g_userOverride;
    } else {
        r.hive = userHive();
    }
    r.path.push_back(u"Software");
    r.path.push_back(u"Classes");
    r.path.insert(r.path.end(), rel.begin(), rel.end());
    return r;
}

KeyRef machineClasses(const std::vector<std::u16string>& rel) {
    KeyRef r;
    r.hive = g_machine.get();
    // The machine side uses "SOFTWARE" where the user side uses "Software".
    r.path = {u"SOFTWARE", u"Classes"};
    r.path.insert(r.path.end(), rel.begin(), rel.end());
    return r;
}

Node* lookup(const KeyRef& r) {
    // Needs a non-null hive, so classes-view refs must first go through userClasses or
    // machineClasses. The returned pointer may be invalidated by the next refresh of the same
    // hive.
    refreshLocked(*r.hive);
    return resolve(r.hive->root.get(), r.path);
}

// The predefined key or the open handle behind `key` (caller holds g_mu).
LSTATUS baseOf(HKEY key, KeyRef& ref, REGSAM& access) {
    // HKEY_USERS is not matched here and falls through to the handle table lookup.
    auto v = reinterpret_cast<std::uintptr_t>(key);
    access = KEY_ALL_ACCESS;
    if (key == HKEY_LOCAL_MACHINE) {
        ref = KeyRef{false, g_machine.get(), {}};
        return ERROR_SUCCESS;
    }
    if (key == HKEY_CURRENT_USER) {
        ref = g_userOverridden ? g_userOverride : KeyRef{false, g_user.get(), {}};
        return ERROR_SUCCESS;
    }
    if (key == HKEY_CLASSES_ROOT) {
        ref = KeyRef{true, nullptr, {}};
        return ERROR_SUCCESS;
    }
    auto it = g_handles.find(v);
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    ref = it->second.ref;
    access = it->second.access;
    return ERROR_SUCCESS;
}

bool isPredefined(HKEY key) {
    // HKEY_USERS counts as predefined for open, close and delete checks even though baseOf does
    // not resolve it.
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT ||
           key == HKEY_USERS;
}

LSTATUS splitSubKey(LPCWSTR subKey, std::vector<std::u16string>& parts) {
    parts.clear();
    // A null or empty subkey yields no parts, meaning the key itself.
    if (!subKey) return ERROR_SUCCESS;
    std::u16string_view s(subKey, sv::u16len(subKey));
    if (s.empty()) return ERROR_SUCCESS;
    // A leading backslash fails: "\A" gives ERROR_BAD_PATHNAME.
    if (s.front() == u'\\') return ERROR_BAD_PATHNAME;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find(u'\\', start);
        if (end == std::u16string_view::npos) end = s.size();
        std::u16string_view part = s.substr(start, end - start);
        // An empty part comes from doubled backslashes: "A\\B" fails with ERROR_BAD_PATHNAME.
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
        if (!sv::reg::detail::nameStorable(part)) return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        start = end + 1;  // a single trailing backslash is accepted, as on Windows
    }
    return ERROR_SUCCESS;
}

REGSAM normaliseAccess(REGSAM desired) {
    // Both WOW64 view bits are removed. The generic bits themselves stay in the result and each
    // adds its key rights: generic read with KEY_SET_VALUE gives those two plus KEY_READ.
    REGSAM a = desired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (desired & (kGenericAll | MAXIMUM_ALLOWED)) a |= KEY_ALL_ACCESS;
    if (desired & kGenericRead) a |= KEY_READ;
    if (desired & kGenericWrite) a |= KEY_WRITE;
    if (desired & kGenericExecute) a |= KEY_EXECUTE;
    return a;
}

KeyRef childRef(const KeyRef& base, const std::vector<std::u16string>& parts) {
    // Keeps the classes flag and hive of the base and appends the parts to its path.
    KeyRef r = base;
    r.path.insert(r.path.end(), parts.begin(), parts.end());
    return r;
}

// Existence of a key; for the classes view either side counts.
bool exists(const KeyRef& r) {
    // For the classes view a key present on either the user side or the machine side exists.
    if (!r.classes) return lookup(r) != nullptr;
    return lookup(userClasses(r.path)) || lookup(machineClasses(r.path));
}

// The key behind a handle, checked for one access right and for still existing.
LSTATUS keyWithRight(HKEY key, REGSAM right, KeyRef& ref) {
    REGSAM access;
    // The right is checked before existence, so a handle lacking the right gets
    // ERROR_ACCESS_DENIED even when its key was deleted; a key removed after the handle was opened
    // gives ERROR_KEY_DELETED.
    if (LSTATUS st = baseOf(key, ref, access)) return st;
    if (!(access & right)) return ERROR_ACCESS_DENIED;
    if (!exists(ref)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    return ERROR_SUCCESS;
}

// Where a write through the classes view goes: the user's side when the key
// (or more of its path) exists there, otherwise the machine's.
KeyRef writeTarget(const KeyRef& r) {
    // Depth counts matched path components, the two prefix components included. For ".abc\shell":
    // if the user side has Software\Classes\.abc (depth 3) and the machine side only
    // SOFTWARE\Classes (depth 2), the user side wins. A tie, such as neither side having .abc,
    // goes to the machine side.
    if (!r.classes) return r;
    KeyRef u = userClasses(r.path), m = machineClasses(r.path);
    auto depth = [](const KeyRef& k) {
        refreshLocked(*k.hive);
        Node* n = k.hive->root.get();
        std::size_t d = 0;
        for (; d < k.path.size() && n; ++d) {
            n = n->child(k.path[d]);
            if (!n) break;
        }
        return d;
    };
    return depth(u) > depth(m) ? u : m;
}

// The table keeps its own copy of the KeyRef; its Hive pointer stays valid because app hives and
// the machine and user hives are dropped only together with the table.
HKEY newHandle(const KeyRef& ref, REGSAM access) {
    std::uintptr_t v = g_nextHandle;
    g_nextHandle += 4;
    g_handles[v] = HandleRec{ref, access};
    return reinterpret_cast<HKEY>(v);
}

std::vector<BYTE> toBytes(const BYTE* data, DWORD size) {
    // Null data gives size zero bytes; callers reject null data with a nonzero size, so this only
    // yields an empty vector there.
    return data ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>(size, 0);
}

// Values of a key as seen through the handle (classes view merged, the user's
// side first).
std::vector<const ValueRec*> valuesOf(const KeyRef& r) {
    // Pointers refer into hive trees and may be invalidated by the next refresh of their hive. In
    // the classes view a machine value is left out when the user side has a value with the same
    // name.
    std::vector<const ValueRec*> out;
    if (!r.classes) {
        if (Node* n = lookup(r))
            for (const auto& v : n->values) out.push_back(&v);
        return out;
    }
    Node* u = lookup(userClasses(r.path));
    Node* m = lookup(machineClasses(r.path));
    if (u)
        for (const auto& v : u->values) out.push_back(&v);
    if (m)
        for (const auto& v : m->values)
            if (!u || !u->value(v.name)) out.push_back(&v);
    return out;
}

std::vector<const Node*> subkeysOf(const KeyRef& r) {
    std::vector<const Node*> out;
    if (!r.classes) {
        if (Node* n = lookup(r))
            for (const auto& [k, c] : n->subkeys) out.push_back(c.get());
        return out;
    }
    Node* u = lookup(userClasses(r.path));
    Node* m = lookup(machineClasses(r.path));
    // The merged list follows the map's key order, and a user subkey replaces a machine subkey
    // filed under the same key.
    std::map<std::u16string, const Node*> merged;
    if (m)
        for (const auto& [k, c] : m->subkeys) merged[k] = c.get();
    if (u)
        for (const auto& [k, c] : u->subkeys) merged[k] = c.get();
    for (auto& [k, c] : merged) out.push_back(c);
    return out;
}

const ValueRec* findValue(const KeyRef& r, std::u16string_view name) {
    // Names are compared with sameName, the same rule the Node lookups use, rather than by exact
    // equality.
    for (const ValueRec* v : valuesOf(r))
        if (sv::reg::detail::sameName(v->name, name)) return v;
    return nullptr;
}

std::int64_t lastWriteOf(const KeyRef& r) {
    // The time is per hive, not per key: the modification time of the hive file, and for the
    // classes view the machine hive's. Nanoseconds become 100 ns ticks plus the file-time epoch
    // offset, so 1 s after the Unix epoch gives 10,000,000 ticks past the offset.
    Hive* h = r.classes ? g_machine.get() : r.hive;
    return h->sig.mtimeNs / 100 + sv::host::kFileTimeUnixEpoch;
}

void setFileTime(FILETIME* ft, std::int64_t v) {
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v) >> 32);
}

// A null name becomes the empty name, which is the key's default value.
std::u16string nameOf(LPCWSTR s) { return s ? std::u16string(s, sv::u16len(s)) : std::u16string(); }

// A nonzero result is an injected error, returned before g_mu is taken.
LSTATUS fault(std::string_view point) { return static_cast<LSTATUS>(sv::faults::take(point)); }

// %NAME% expansion for REG_EXPAND_SZ; names that are not set stay as written.
std::u16string expand(std::u16string_view s) {
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // "%%" or a lone "%" is copied literally, since only a closing "%" at least one character
        // later starts a name.
        if (s[i] == u'%') {
            std::size_t end = s.find(u'%', i + 1);
            if (end != std::u16string_view::npos && end > i + 1) {
                std::string name = sv::toUtf8(s.substr(i + 1, end - i - 1));
                const char* v = std::getenv(name.c_str());
                if (!v) {
                    // A name not found as written is retried with ASCII letters upper-cased, so
                    // "%home%" can match HOME; an unset name stays as "%home%".
                    std::string up = name;
                    for (auto& c : up) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
                    v = std::getenv(up.c_str());
                }
                if (v) {
                    out += sv::fromUtf8(v);
                    i = end + 1;
                    continue;
                }
            }
        }
        out += s[i++];
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*className*/, DWORD options,
                        REGSAM desired, const void* /*securityAttributes*/, PHKEY result, DWORD* disposition) {
    // Checks that need no lock come first, so a bad call fails without touching any hive.
    if (!result || !subKey) return ERROR_INVALID_PARAMETER;
    if (options & REG_OPTION_OPEN_LINK) return ERROR_INVALID_PARAMETER;
    if (LSTATUS f = fault("registry.create")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef base;
    REGSAM baseAccess;
    if (LSTATUS st = baseOf(key, base, baseAccess)) return st;
    std::vector<std::u16string> parts;
    if (LSTATUS st = splitSubKey(subKey, parts)) return st;
    // The base is checked before the child, so a handle whose own key was deleted gets
    // ERROR_KEY_DELETED rather than a new key.
    if (!exists(base)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    KeyRef ref = childRef(base, parts);
    // An existing key is opened with the desired rights; KEY_CREATE_SUB_KEY on the base is
    // required only when something is created.
    if (exists(ref)) {
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        *result = newHandle(ref, normaliseAccess(desired));
        return ERROR_SUCCESS;
    }
    if (!(baseAccess & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    // For the classes view the key is created on the side writeTarget picks, while the handle
    // keeps the classes-view reference.
    KeyRef target = writeTarget(ref);
    LSTATUS st = mutate(*target.hive, [&](Node& root, bool& changed) -> LSTATUS {
        Node* n = &root;
        // addChild along the whole path creates every missing intermediate key, including the
        // Software\Classes prefix of a classes target.
        for (const auto& p : target.path) n = n->addChild(p);
        changed = true;
        return ERROR_SUCCESS;
    });
    if (st) return st;
    if (disposition) *disposition = REG_CREATED_NEW_KEY;
    *result = newHandle(ref, normaliseAccess(desired));
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM desired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    if (LSTATUS f = fault("registry.open")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef base;
    REGSAM baseAccess;
    if (LSTATUS st = baseOf(key, base, baseAccess)) return st;
    std::vector<std::u16string> parts;
    if (LSTATUS st = splitSubKey(subKey, parts)) return st;
    // A predefined key with no subkey is returned as is, with no table entry; RegCloseKey ignores
    // it.
    if (parts.empty() && isPredefined(key)) {
        *result = key;
        return ERROR_SUCCESS;
    }
    KeyRef ref = childRef(base, parts);
    // No parts means the handle's own key, which can only have vanished since it was opened; a
    // missing subkey is ERROR_FILE_NOT_FOUND. Opening needs no right on the base.
    if (!exists(ref)) return parts.empty() ? static_cast<LSTATUS>(ERROR_KEY_DELETED) : ERROR_FILE_NOT_FOUND;
    *result = newHandle(ref, normaliseAccess(desired));
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    // Predefined keys are never in the table, so closing one succeeds without taking g_mu.
    if (isPredefined(key)) return ERROR_SUCCESS;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    return g_handles.erase(reinterpret_cast<std::uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize) {
    if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    if (LSTATUS f = fault("registry.query")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef ref;
    if (LSTATUS st = keyWithRight(key, KEY_QUERY_VALUE, ref)) return st;
    const ValueRec* v = findValue(ref, nameOf(valueName));
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    DWORD size = static_cast<DWORD>(v->data.size());
    // Size protocol: without dataSize only the type is returned; with a null data pointer only the
    // size; with a buffer too small, ERROR_MORE_DATA and the needed size, buffer untouched.
    if (!dataSize) return ERROR_SUCCESS;
    if (!data) {
        *dataSize = size;
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, v->data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, DWORD* type, void* data,
                     DWORD* dataSize) {
    // Only the RRF_RT_* type bits of flags form the allowed set; an empty set is invalid.
    DWORD allowed = flags & RRF_RT_ANY;
    if (!allowed || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    // Expanded strings come back as REG_SZ, so asking for REG_EXPAND_SZ is valid only together
    // with RRF_NOEXPAND.
    if ((allowed & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND)) return ERROR_INVALID_PARAMETER;
    // The caller's buffer size is kept before any call below overwrites *dataSize;
    // RRF_ZEROONFAILURE clears exactly that many bytes.
    DWORD given = dataSize ? *dataSize : 0;
    auto failed = [&](LSTATUS st) {
        if ((flags & RRF_ZEROONFAILURE) && data && given) std::memset(data, 0, given);
        return st;
    };
    HKEY h = key;
    bool opened = false;
    if (subKey && *subKey) {
        // A subkey is opened with query rights only, and is closed before the type checks.
        LSTATUS st = RegOpenKeyExW(key, subKey, 0, KEY_QUERY_VALUE, &h);
        if (st) return failed(st);
        opened = true;
    }
    DWORD t = 0, size = 0;
    // The first query sizes the buffer and the second fills it.
    LSTATUS st = RegQueryValueExW(h, valueName, nullptr, &t, nullptr, &size);
    std::vector<BYTE> bytes(size);
    if (st == ERROR_SUCCESS) st = RegQueryValueExW(h, valueName, nullptr, &t, bytes.data(), &size);
    if (opened) RegCloseKey(h);
    if (st) return failed(st);
    bytes.resize(size);

    DWORD need = 0;
    // REG_EXPAND_SZ counts as REG_SZ unless RRF_NOEXPAND is set; an unlisted type needs 0 and
    // passes only when every type is allowed.
    switch (t) {
        case REG_NONE: need = RRF_RT_REG_NONE; break;
        case REG_SZ: need = RRF_RT_REG_SZ; break;
        case REG_EXPAND_SZ: need = (flags & RRF_NOEXPAND) ? RRF_RT_REG_EXPAND_SZ : RRF_RT_REG_SZ; break;
        case REG_BINARY: need = RRF_RT_REG_BINARY; break;
        case REG_DWORD: need = RRF_RT_REG_DWORD; break;
        case REG_MULTI_SZ: need = RRF_RT_REG_MULTI_SZ; break;
        case REG_QWORD: need = RRF_RT_REG_QWORD; break;
        default: need = 0; break;
    }
    if (!(allowed & need) && allowed != RRF_RT_ANY) return failed(ERROR_UNSUPPORTED_TYPE);
    if (t == REG_BINARY && allowed != RRF_RT_ANY && (allowed & (RRF_RT_REG_DWORD | RRF_RT_REG_QWORD))) {
        // RRF_RT_DWORD / RRF_RT_QWORD accept binary data only of their size.
        bool dw = (allowed & RRF_RT_REG_DWORD) && bytes.size() == 4;
        bool qw = (allowed & RRF_RT_REG_QWORD) && bytes.size() == 8;
        // A 4-byte binary passes when DWORD is allowed and an 8-byte one when QWORD is; 3 bytes
        // fail with ERROR_DATATYPE_MISMATCH.
        if (!dw && !qw) return failed(ERROR_DATATYPE_MISMATCH);
    }
    DWORD outType = t;
    // Odd byte counts get a zero byte before pairing. Stored "ab" without a terminator (4 bytes)
    // comes out as 6 bytes ending in one NUL.
    if (t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ) {
        if (bytes.size() % 2) bytes.push_back(0);
        std::u16string s;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            s += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (t == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
            // Expansion uses the text up to the first NUL; the result gets one NUL and is reported
            // as REG_SZ.
            std::u16string text = s.substr(0, s.find(u'\0'));
            s = expand(text);
            s += u'\0';
            outType = REG_SZ;
        } else if (s.empty() || s.back() != 0) {
            s += u'\0';
        }
        // A multi-string must end in two NULs: "a" followed by one NUL gains a second.
        if (t == REG_MULTI_SZ && (s.size() < 2 || s[s.size() - 2] != 0)) s += u'\0';
        bytes.clear();
        for (char16_t c : s) {
            bytes.push_back(static_cast<BYTE>(c & 0xFF));
            bytes.push_back(static_cast<BYTE>(c >> 8));
        }
    }
    if (type) *type = outType;
    DWORD needSize = static_cast<DWORD>(bytes.size());
    // Same size protocol as RegQueryValueExW, but measured on the converted bytes and compared
    // with the saved buffer size.
    if (!dataSize) return ERROR_SUCCESS;
    if (!data) {
        *dataSize = needSize;
        return ERROR_SUCCESS;
    }
    if (given < needSize) {
        *dataSize = needSize;
        return failed(ERROR_MORE_DATA);
    }
    if (needSize) std::memcpy(data, bytes.data(), needSize);
    *dataSize = needSize;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                       DWORD dataSize) {
    // Null data with a nonzero size is rejected; null with size zero stores an empty value.
    if (!data && dataSize) return ERROR_INVALID_PARAMETER;
    std::u16string name = nameOf(valueName);
    // The empty name, the default value, skips the storability check.
    if (name.size() > REG_MAX_VALUE_NAME || (!name.empty() && !sv::reg::detail::nameStorable(name)))
        return ERROR_INVALID_PARAMETER;
    if (LSTATUS f = fault("registry.set")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef ref;
    if (LSTATUS st = keyWithRight(key, KEY_SET_VALUE, ref)) return st;
    // Through the classes view the value goes to the side writeTarget picks.
    KeyRef target = writeTarget(ref);
    std::vector<BYTE> bytes = toBytes(data, dataSize);
    return mutate(*target.hive, [&](Node& root, bool& changed) -> LSTATUS {
        Node* n = resolve(&root, target.path);
        // mutate refreshes from the file first, so a key deleted by another writer since
        // keyWithRight gives ERROR_KEY_DELETED here.
        if (!n) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        n->setValue(name, type, std::move(bytes));
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetKeyValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD type, const void* data,
                        DWORD dataSize) {
    HKEY h = key;
    bool opened = false;
    if (subKey && *subKey) {
        // Unlike RegGetValueW, a missing subkey is created; the temporary handle is closed
        // whatever the set returns.
        if (LSTATUS st = RegCreateKeyExW(key, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr)) return st;
        opened = true;
    }
    LSTATUS st = RegSetValueExW(h, valueName, 0, type, static_cast<const BYTE*>(data), dataSize);
    if (opened) RegCloseKey(h);
    return st;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    if (LSTATUS f = fault("registry.delete")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef ref;
    if (LSTATUS st = keyWithRight(key, KEY_SET_VALUE, ref)) return st;
    std::u16string name = nameOf(valueName);
    std::vector<KeyRef> targets;
    if (ref.classes) {
        // In the classes view the user side is tried before the machine side.
        targets = {userClasses(ref.path), machineClasses(ref.path)};
    } else {
        targets = {ref};
    }
    bool any = false;
    for (const auto& t : targets) {
        Node* n = lookup(t);
        // A side lacking the value is skipped without writing, so its stamp is not bumped.
        if (!n || !n->value(name)) continue;
        LSTATUS st = mutate(*t.hive, [&](Node& root, bool& changed) -> LSTATUS {
            Node* m = resolve(&root, t.path);
            changed = m && m->removeValue(name);
            return ERROR_SUCCESS;
        });
        if (st) return st;
        any = true;
        if (ref.classes) break;  // the user's value hid the machine's; only it goes
    }
    return any ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteKeyValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName) {
    HKEY h = key;
    bool opened = false;
    if (subKey && *subKey) {
        // The subkey is only opened, not created; a missing one returns ERROR_FILE_NOT_FOUND.
        if (LSTATUS st = RegOpenKeyExW(key, subKey, 0, KEY_SET_VALUE, &h)) return st;
        opened = true;
    }
    LSTATUS st = RegDeleteValueW(h, valueName);
    if (opened) RegCloseKey(h);
    return st;
}

namespace {
// Deletes the key at `ref` (`tree`: with everything below it; otherwise only
// when it has no subkeys).
LSTATUS deleteKeyLocked(const KeyRef& ref, bool tree) {
    std::vector<KeyRef> targets;
    // The user side is handled before the machine side; in the classes view both are deleted when
    // both have the key.
    if (ref.classes)
        targets = {userClasses(ref.path), machineClasses(ref.path)};
    else
        targets = {ref};
    bool any = false;
    for (const auto& t : targets) {
        Node* n = lookup(t);
        if (!n) continue;
        // Without tree a key with subkeys is refused, and a refusal on the user side returns
        // before the machine side is looked at.
        if (!tree && !n->subkeys.empty()) return ERROR_ACCESS_DENIED;
        if (t.path.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
        LSTATUS st = mutate(*t.hive, [&](Node& root, bool& changed) -> LSTATUS {
            // The parent is the path without its last component, and the key is removed from it by
            // name.
            Node* parent = resolve(&root, t.path, t.path.size() - 1);
            changed = parent && parent->removeChild(t.path.back());
            return ERROR_SUCCESS;
        });
        if (st) return st;
        any = true;
    }
    return any ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}
}  // namespace

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM /*desired*/, DWORD /*reserved*/) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    if (LSTATUS f = fault("registry.delete")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef base;
    REGSAM access;
    if (LSTATUS st = baseOf(key, base, access)) return st;
    std::vector<std::u16string> parts;
    if (LSTATUS st = splitSubKey(subKey, parts)) return st;
    // An empty subkey deletes the handle's own key, which needs DELETE and is refused for the
    // predefined roots.
    if (parts.empty()) {
        if (isPredefined(key)) return ERROR_ACCESS_DENIED;
        if (!(access & DELETE)) return ERROR_ACCESS_DENIED;
    }
    if (!exists(base)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    // Deletion without tree removes only a key with no subkeys.
    return deleteKeyLocked(childRef(base, parts), false);
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return RegDeleteKeyExW(key, subKey, 0, 0); }

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    if (LSTATUS f = fault("registry.delete")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef base;
    REGSAM access;
    if (LSTATUS st = baseOf(key, base, access)) return st;
    constexpr REGSAM need = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
    // All three rights are required even with an empty subkey; predefined keys have them all
    // through baseOf.
    if ((access & need) != need) return ERROR_ACCESS_DENIED;
    std::vector<std::u16string> parts;
    if (LSTATUS st = splitSubKey(subKey, parts)) return st;
    if (!exists(base)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    KeyRef ref = childRef(base, parts);
    // With a subkey the whole key is removed; with none only its contents are.
    if (!parts.empty()) return deleteKeyLocked(ref, true);
    // No subkey: empty the key itself (values and subkeys), keep the key.
    std::vector<KeyRef> targets;
    if (ref.classes)
        targets = {userClasses(ref.path), machineClasses(ref.path)};
    else
        targets = {ref};
    for (const auto& t : targets) {
        if (!lookup(t)) continue;
        LSTATUS st = mutate(*t.hive, [&](Node& root, bool& changed) -> LSTATUS {
            Node* n = resolve(&root, t.path);
            if (!n) return ERROR_SUCCESS;
            // Only a key that had content counts as changed, so clearing an empty key writes
            // nothing.
            changed = !n->subkeys.empty() || !n->values.empty();
            n->subkeys.clear();
            n->values.clear();
            return ERROR_SUCCESS;
        });
        if (st) return st;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved, LPWSTR className,
                      DWORD* classChars, FILETIME* lastWriteTime) {
    if (!name || !nameChars || reserved) return ERROR_INVALID_PARAMETER;
    if (LSTATUS f = fault("registry.enum")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef ref;
    if (LSTATUS st = keyWithRight(key, KEY_ENUMERATE_SUB_KEYS, ref)) return st;
    // The list is rebuilt from the current file on each call, so an index refers to the list at
    // that moment.
    auto subs = subkeysOf(ref);
    if (index >= subs.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& n = subs[index]->name;
    // On input nameChars counts the terminating NUL; on success it returns the length without it:
    // "abc" needs 4 and reports 3.
    if (*nameChars < n.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(name, n.data(), n.size() * 2);
    name[n.size()] = 0;
    *nameChars = static_cast<DWORD>(n.size());
    // Keys have no class names here, so any class buffer gets an empty string.
    if (className && classChars && *classChars) className[0] = 0;
    if (classChars) *classChars = 0;
    setFileTime(lastWriteTime, lastWriteOf(ref));
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameChars, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* dataSize) {
    if (!valueName || !valueNameChars || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    if (LSTATUS f = fault("registry.enum")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef ref;
    if (LSTATUS st = keyWithRight(key, KEY_QUERY_VALUE, ref)) return st;
    auto vals = valuesOf(ref);
    if (index >= vals.size()) return ERROR_NO_MORE_ITEMS;
    const ValueRec& v = *vals[index];
    // Same name rule as RegEnumKeyExW; a short buffer fails before type or data are written.
    if (*valueNameChars < v.name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(valueName, v.name.data(), v.name.size() * 2);
    valueName[v.name.size()] = 0;
    *valueNameChars = static_cast<DWORD>(v.name.size());
    if (type) *type = v.type;
    // Data follows the same size protocol as RegQueryValueExW; without dataSize no data is
    // returned.
    if (dataSize) {
        DWORD size = static_cast<DWORD>(v.data.size());
        if (data) {
            if (*dataSize < size) {
                *dataSize = size;
                return ERROR_MORE_DATA;
            }
            if (size) std::memcpy(data, v.data.data(), size);
        }
        *dataSize = size;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, DWORD* classChars, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                         DWORD* maxValueLen, DWORD* securityDescriptorSize, FILETIME* lastWriteTime) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    if (LSTATUS f = fault("registry.enum")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef ref;
    if (LSTATUS st = keyWithRight(key, KEY_QUERY_VALUE, ref)) return st;
    auto subs = subkeysOf(ref);
    auto vals = valuesOf(ref);
    // Name maxima are in characters without the NUL, the data maximum in bytes.
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const Node* n : subs) maxSub = std::max(maxSub, static_cast<DWORD>(n->name.size()));
    for (const ValueRec* v : vals) {
        maxName = std::max(maxName, static_cast<DWORD>(v->name.size()));
        maxData = std::max(maxData, static_cast<DWORD>(v->data.size()));
    }
    if (className && classChars && *classChars) className[0] = 0;
    if (classChars) *classChars = 0;
    if (subKeys) *subKeys = static_cast<DWORD>(subs.size());
    if (maxSubKeyLen) *maxSubKeyLen = maxSub;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = static_cast<DWORD>(vals.size());
    if (maxValueNameLen) *maxValueNameLen = maxName;
    if (maxValueLen) *maxValueLen = maxData;
    if (securityDescriptorSize) *securityDescriptorSize = 0;
    setFileTime(lastWriteTime, lastWriteOf(ref));
    return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY key) {
    std::lock_guard lock(g_mu);
    checkRootLocked();
    KeyRef ref;
    REGSAM access;
    // Every change is written by mutate before its call returns, so flushing only validates the
    // handle.
    return baseOf(key, ref, access);
}

LSTATUS RegLoadAppKeyW(LPCWSTR file, PHKEY result, REGSAM desired, DWORD /*options*/, DWORD reserved) {
    if (!file || !*file || !result || reserved) return ERROR_INVALID_PARAMETER;
    if (LSTATUS f = fault("registry.loadappkey")) return f;
    std::lock_guard lock(g_mu);
    checkRootLocked();
    // The path is made absolute, and a hive with the same absolute path is reused, so two loads of
    // one file share one tree; paths are compared as text, not by file identity.
    fs::path path(sv::toUtf8(std::u16string_view(file, sv::u16len(file))));
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return ERROR_INVALID_PARAMETER;
    Hive* hive = nullptr;
    for (auto& h : g_appHives)
        if (h->file == abs) hive = h.get();
    if (!hive) {
        auto h = std::make_unique<Hive>();
        h->kind = HiveKind::App;
        h->file = abs;
        // Lock, stamp and link files live in the host's registry folder under a name derived from
        // an FNV-1a hash of the path, not beside the hive file.
        std::string id = "apphive-" + hexId(sv::fnv1a64(sv::fromUtf8(abs.string())));
        fs::path regDir = sv::host::root() / "registry";
        fs::create_directories(regDir, ec);
        h->lockFile = regDir / (id + ".lock");
        h->stampFile = regDir / (id + ".stamp");
        h->linkDir = regDir / "apps" / id;
        h->rootName = u"HKEY_APPLICATION_HIVE";
        hive = h.get();
        {
            // Under the lock a missing file is created empty when its parent directory exists; a
            // directory in its place is refused. On these early returns the new hive is dropped
            // and not listed.
            sv::host::FileLock flock(hive->lockFile);
            if (!fs::exists(abs, ec)) {
                if (!fs::is_directory(abs.parent_path(), ec)) return ERROR_PATH_NOT_FOUND;
                hive->loaded = true;
                if (!writeLocked(*hive)) return ERROR_ACCESS_DENIED;
            } else if (fs::is_directory(abs, ec)) {
                return ERROR_ACCESS_DENIED;
            }
        }
        g_appHives.push_back(std::move(h));
    }
    refreshLocked(*hive);
    // A damaged file still opens with what parsed; only an unreadable one fails.
    if (hive->unreadable) return static_cast<LSTATUS>(ERROR_CANTREAD);
    *result = newHandle(KeyRef{false, hive, {}}, normaliseAccess(desired));
    return ERROR_SUCCESS;
}

LSTATUS RegOverridePredefKey(HKEY key, HKEY newKey) {
    if (LSTATUS f = fault("registry.override")) return f;
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(g_mu);
        checkRootLocked();
        // Only HKEY_CURRENT_USER can be overridden; other predefined keys give ERROR_NOT_SUPPORTED
        // and anything else ERROR_INVALID_HANDLE.
        if (key != HKEY_CURRENT_USER) {
            if (isPredefined(key)) return ERROR_NOT_SUPPORTED;
            return ERROR_INVALID_HANDLE;
        }
        if (!newKey) {
            g_userOverridden = false;
            g_userOverride = KeyRef{};
        } else {
            KeyRef ref;
            REGSAM access;
            if (LSTATUS st = baseOf(newKey, ref, access)) return st;
            // The classes view has no single hive, so it cannot stand in for the user hive.
            if (ref.classes) return ERROR_INVALID_PARAMETER;
            // A copy of the reference is stored, so closing newKey later does not undo the
            // override.
            g_userOverride = ref;
            g_userOverridden = true;
        }
        // Listeners are copied and called after g_mu is released, so a listener can call back into
        // the registry without blocking on the non-recursive mutex.
        listeners = g_overrideListeners;
    }
    for (auto& l : listeners) l();
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------

namespace sv::reg {

// Little-endian UTF-16 with one NUL: u"ab" gives 61 00 62 00 00 00.
std::vector<BYTE> stringBytes(std::u16string_view s) {
    std::vector<BYTE> out;
    out.reserve((s.size() + 1) * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Each string with its NUL, then one more: {"a","b"} gives a, NUL, b, NUL, NUL as UTF-16; an empty
// list gives only the final NUL.
std::vector<BYTE> multiStringBytes(const std::vector<std::u16string>& values) {
    std::vector<BYTE> out;
    for (const auto& v : values) {
        auto b = stringBytes(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Stops at the first NUL; a trailing odd byte is ignored.
std::u16string bytesToString(const std::vector<BYTE>& data) {
    std::u16string s;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        s += c;
    }
    return s;
}

// An empty string marks the end, so text after a double NUL is dropped; a last string without a
// NUL is still kept.
std::vector<std::u16string> bytesToMultiString(const std::vector<BYTE>& data) {
    std::vector<std::u16string> out;
    std::u16string cur;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            if (cur.empty()) break;
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::optional<Value> readValue(HKEY root, std::u16string_view subKey, std::u16string_view name) {
    HKEY h;
    std::u16string sub(subKey), n(name);
    // The WOW64 bit is stripped by normaliseAccess, so it has no effect here.
    if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
        return std::nullopt;
    Value v;
    DWORD size = 0;
    LSTATUS st = RegQueryValueExW(h, n.c_str(), nullptr, &v.type, nullptr, &size);
    while (st == ERROR_SUCCESS) {
        v.data.resize(size);
        st = RegQueryValueExW(h, n.c_str(), nullptr, &v.type, v.data.data(), &size);
        // ERROR_MORE_DATA leaves the needed size in size, so the loop resizes and queries again.
        if (st == ERROR_MORE_DATA) {
            st = ERROR_SUCCESS;
            continue;
        }
        v.data.resize(size);
        break;
    }
    RegCloseKey(h);
    if (st != ERROR_SUCCESS) return std::nullopt;
    return v;
}

std::optional<std::u16string> readString(HKEY root, std::u16string_view subKey, std::u16string_view name) {
    auto v = readValue(root, subKey, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    return bytesToString(v->data);
}

std::optional<DWORD> readDword(HKEY root, std::u16string_view subKey, std::u16string_view name) {
    auto v = readValue(root, subKey, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    // Little-endian: bytes 01 02 00 00 give 0x201.
    return static_cast<DWORD>(v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) |
                              (static_cast<DWORD>(v->data[3]) << 24));
}

std::optional<std::uint64_t> readQword(HKEY root, std::u16string_view subKey, std::u16string_view name) {
    auto v = readValue(root, subKey, name);
    if (!v || v->type != REG_QWORD || v->data.size() != 8) return std::nullopt;
    std::uint64_t q = 0;
    // Little-endian, built from the last byte down.
    for (int i = 7; i >= 0; --i) q = (q << 8) | v->data[static_cast<std::size_t>(i)];
    return q;
}

std::optional<std::vector<std::u16string>> readMultiString(HKEY root, std::u16string_view subKey,
                                                           std::u16string_view name) {
    auto v = readValue(root, subKey, name);
    if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
    return bytesToMultiString(v->data);
}

bool keyExists(HKEY root, std::u16string_view subKey) {
    HKEY h;
    std::u16string sub(subKey);
    // Opening needs no right on the parent, so this reports existence regardless of access.
    if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

LSTATUS writeValue(HKEY root, std::u16string_view subKey, std::u16string_view name, const Value& value) {
    HKEY h;
    std::u16string sub(subKey), n(name);
    if (LSTATUS st = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &h, nullptr))
        return st;
    // An empty value passes a null data pointer with size zero, which RegSetValueExW accepts.
    LSTATUS st = RegSetValueExW(h, n.c_str(), 0, value.type, value.data.data(), static_cast<DWORD>(value.data.size()));
    RegCloseKey(h);
    return st;
}

LSTATUS writeString(HKEY root, std::u16string_view subKey, std::u16string_view name, std::u16string_view value,
                    DWORD type) {
    return writeValue(root, subKey, name, Value{type, stringBytes(value)});
}

LSTATUS writeDword(HKEY root, std::u16string_view subKey, std::u16string_view name, DWORD value) {
    Value v{REG_DWORD, {}};
    for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<BYTE>(value >> (8 * i)));
    return writeValue(root, subKey, name, v);
}

LSTATUS writeQword(HKEY root, std::u16string_view subKey, std::u16string_view name, std::uint64_t value) {
    Value v{REG_QWORD, {}};
    for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<BYTE>(value >> (8 * i)));
    return writeValue(root, subKey, name, v);
}

LSTATUS writeMultiString(HKEY root, std::u16string_view subKey, std::u16string_view name,
                         const std::vector<std::u16string>& values) {
    return writeValue(root, subKey, name, Value{REG_MULTI_SZ, multiStringBytes(values)});
}

bool splitKeyPath(std::u16string_view full, HKEY* root, std::u16string* subKey) {
    // Without a backslash the whole text is the root and the subkey is empty.
    std::size_t slash = full.find(u'\\');
    std::u16string_view head = full.substr(0, slash);
    std::u16string_view rest = slash == std::u16string_view::npos ? std::u16string_view{} : full.substr(slash + 1);
    using detail::sameName;
    if (sameName(head, u"HKCU") || sameName(head, u"HKEY_CURRENT_USER"))
        *root = HKEY_CURRENT_USER;
    else if (sameName(head, u"HKLM") || sameName(head, u"HKEY_LOCAL_MACHINE"))
        *root = HKEY_LOCAL_MACHINE;
    else if (sameName(head, u"HKCR") || sameName(head, u"HKEY_CLASSES_ROOT"))
        *root = HKEY_CLASSES_ROOT;
    else
        return false;
    while (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    *subKey = std::u16string(rest);
    return true;
}

namespace {
// A copy of the key and everything below it as seen through the API (classes
// view merged).
LSTATUS snapshot(HKEY h, Node& out) {
    DWORD i = 0;
    for (;; ++i) {
        // The name buffer is reset to full size before each call, since each successful call
        // writes the name length into nameChars.
        std::vector<char16_t> nameBuf(REG_MAX_VALUE_NAME + 1);
        char16_t* name = nameBuf.data();
        DWORD nameChars = REG_MAX_VALUE_NAME + 1, type = 0, size = 0;
        // The first enumeration only sizes the data; the second fills it.
        LSTATUS st = RegEnumValueW(h, i, name, &nameChars, nullptr, &type, nullptr, &size);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st) return st;
        std::vector<BYTE> data(size);
        nameChars = REG_MAX_VALUE_NAME + 1;
        st = RegEnumValueW(h, i, name, &nameChars, nullptr, &type, data.data(), &size);
        if (st) return st;
        data.resize(size);
        out.setValue(std::u16string_view(name, nameChars), type, std::move(data));
    }
    for (i = 0;; ++i) {
        char16_t name[REG_MAX_KEY_NAME + 1];
        DWORD nameChars = REG_MAX_KEY_NAME + 1;
        LSTATUS st = RegEnumKeyExW(h, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st) return st;
        std::u16string childName(name, nameChars);
        HKEY c;
        std::u16string cn = childName;
        st = RegOpenKeyExW(h, cn.c_str(), 0, KEY_READ, &c);
        if (st) return st;
        // Recurses depth first, each child opened with KEY_READ and closed before its next
        // sibling.
        st = snapshot(c, *out.addChild(childName));
        RegCloseKey(c);
        if (st) return st;
    }
    return ERROR_SUCCESS;
}

// Any other key, an open handle included, is named as the current user root.
std::u16string rootLongName(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
    if (root == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
    return u"HKEY_CURRENT_USER";
}
}  // namespace

LSTATUS exportText(HKEY root, std::u16string_view subKey, std::string* utf8Text) {
    HKEY h;
    std::u16string sub(subKey);
    if (LSTATUS st = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &h)) return st;
    Node n;
    LSTATUS st = snapshot(h, n);
    RegCloseKey(h);
    if (st) return st;
    // The text names the key by its long root name plus the subkey as given.
    std::u16string full = rootLongName(root);
    if (!sub.empty()) full += u"\\" + sub;
    *utf8Text = detail::writeRegText(n, full, true);
    return ERROR_SUCCESS;
}

LSTATUS exportFile(HKEY root, std::u16string_view subKey, const std::filesystem::path& file) {
    std::string text;
    if (LSTATUS st = exportText(root, subKey, &text)) return st;
    std::u16string wide = fromUtf8(text);
    // UTF-16LE byte-order mark, then each character as two bytes, with each newline preceded by a
    // carriage return.
    std::string bytes = "\xFF\xFE";
    for (char16_t c : wide) {
        if (c == u'\n') {
            bytes += '\r';
            bytes += '\0';
        }
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return sv::host::writeFileAtomic(file, bytes) ? ERROR_SUCCESS : static_cast<LSTATUS>(ERROR_CANTWRITE);
}

namespace {
Hive* hiveBehind(HKEY predefined) {
    // The caller holds g_mu. The override's hive stands in for the user hive; the classes view has
    // no single hive and gives null.
    checkRootLocked();
    if (predefined == HKEY_LOCAL_MACHINE) return g_machine.get();
    if (predefined == HKEY_CURRENT_USER) return g_userOverridden ? g_userOverride.hive : g_user.get();
    return nullptr;
}
}  // namespace

std::filesystem::path hiveFile(HKEY predefined) {
    std::lock_guard lock(g_mu);
    Hive* h = hiveBehind(predefined);
    // Returns the path without reading or creating the file.
    return h ? h->file : std::filesystem::path();
}

std::filesystem::path hiveStampFile(HKEY predefined) {
    std::lock_guard lock(g_mu);
    Hive* h = hiveBehind(predefined);
    if (!h) return {};
    // The refresh creates a missing machine or user hive, and with it the stamp file.
    refreshLocked(*h);
    return h->stampFile;
}

std::filesystem::path applicationLinkFolder(HKEY predefined) {
    std::lock_guard lock(g_mu);
    Hive* h = hiveBehind(predefined);
    if (!h) return {};
    refreshLocked(*h);
    std::error_code ec;
    // The folder is created even when the hive has no Software keys yet.
    std::filesystem::create_directories(h->linkDir, ec);
    return h->linkDir;
}

std::vector<std::u16string> overriddenUserPath() {
    std::lock_guard lock(g_mu);
    checkRootLocked();
    // Empty when no override is set or when the override points at its hive's root.
    return g_userOverridden ? g_userOverride.path : std::vector<std::u16string>{};
}

void onOverrideChanged(std::function<void()> callback) {
    std::lock_guard lock(g_mu);
    // Callbacks stay registered for the life of the process and run on every later override
    // change.
    g_overrideListeners.push_back(std::move(callback));
}

void resetForTests() {
    std::lock_guard lock(g_mu);
    // A null machine hive makes the next checkRootLocked rebuild both hives; the handle counter
    // keeps counting.
    g_machine.reset();
    g_user.reset();
    g_appHives.clear();
    g_handles.clear();
    g_userOverridden = false;
    g_userOverride = KeyRef{};
}

}  // namespace sv::reg
