// Named kernel objects shared between processes.
//
// Every named object is one POSIX shared-memory segment per host root:
// "/sv-<root hash>-<namespace>-<name hash>". Its first page is a header (kind,
// full name, the holder list, the event or mutex state); a mapping's data
// follows at the next page. Creating, opening and closing run under a lock
// file in the root, so the holder list and the decision that an object has
// vanished are never raced. A holder is a process (pid and start time, so a
// reused pid is not mistaken for the holder) with its count of local
// segment objects; a holder that no longer runs is dropped when anyone next
// opens or creates the name, and an object without holders is gone: its
// segment is unlinked and the next creator gets fresh memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "kernel_named.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/wstring.h"

namespace sv::kernel::detail {

// Gives the lowercase word that listNamed reports for a kind; "?" covers a stored kind value
// outside the enum, such as one from a header this code did not write.
const char* kindName(NamedKind k) noexcept {
    switch (k) {
    case NamedKind::Event: return "event";
    case NamedKind::Mutex: return "mutex";
    case NamedKind::Mapping: return "mapping";
    }
    return "?";
}

// Reads /proc/<pid>/stat and returns its field 22. Every failure to open, read or parse yields 0,
// so callers that compare against a recorded start treat 0 as "not this process".
std::uint64_t processStartTime(int pid) noexcept {
    if (pid <= 0) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // "pid (comm) S ppid ...": comm may hold blanks and parentheses.
    char* p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ') return 0;
    p += 2;
    if (*p == 'Z' || *p == 'X') return 0;  // ended, not yet reaped: gone as far as Windows is concerned
    // starttime is field 22; field 3 (state) is where p points.
    int field = 3;
    while (*p && field < 22) {
        if (*p == ' ') ++field;
        ++p;
    }
    // The text ended before field 22, so the line was cut short or was not in the expected form.
    if (field != 22) return 0;
    std::uint64_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + std::uint64_t(*p++ - '0');
    // A real start of 0 is reported as 1, which keeps 0 meaning "not running". addHolder stores
    // this same function's result, so holderAlive still matches such a process.
    return v ? v : 1;
}

namespace {
constexpr std::uint32_t kMagic = 0x4F4B5653;  // "SVKO"
// One page for the header. A mapping's data begins at this offset in the segment, and views pass
// kHeaderBytes plus their offset to mmap.
constexpr std::size_t kHeaderBytes = 4096;
// Limits the distinct processes recorded per object; addHolder fails once the table is still full
// after pruning.
constexpr int kMaxHolders = 64;
constexpr std::size_t kMaxName = 260;  // MAX_PATH, Windows' limit for object names

// One process attached to an object: count rises with each Segment this process attaches and falls
// as each is destroyed; start tells the pid apart from a later process reusing it.
struct Holder {
    std::int32_t pid;
    std::uint32_t count;
    std::uint64_t start;
};

// Lies at offset 0 of the shared segment with the same layout in every process. ready is stored
// last with release, so a reader that loads 1 with acquire sees every other field already written.
struct SegHeader {
    std::uint32_t magic;
    std::atomic<std::uint32_t> ready;
    std::uint32_t kind;
    std::uint32_t nameLen;
    char16_t name[kMaxName + 8];  // the full name as given, with its namespace prefix
    std::uint64_t dataSize;
    std::uint32_t holderCount;
    std::uint32_t spare;
    Holder holders[kMaxHolders];
    // Holds the EventState or MutexState in place, on its own 64-byte boundary; the static_asserts
    // below check that both fit.
    alignas(64) unsigned char state[512];
};
static_assert(sizeof(SegHeader) <= kHeaderBytes, "the header must fit its page");
static_assert(sizeof(EventState) <= sizeof(SegHeader::state), "event state must fit");
static_assert(sizeof(MutexState) <= sizeof(SegHeader::state), "mutex state must fit");

std::string hex16(std::uint64_t v) {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// Hashing the host root keeps objects of different roots apart; every segment name, and the filter
// in listNamed, starts with this prefix.
std::string rootPrefix() {
    std::string root = host::root().string();
    return "sv-" + hex16(fnv1a64(fromUtf8(root))) + "-";
}

// Splits a Windows object name into its namespace and the rest. "Local\" and a
// bare name are the user's session; "Global\" is the whole machine.
struct ParsedName {
    std::string shmName;      // without the leading "/"
    std::u16string canonical;  // "Local\X" or "Global\X"
    DWORD error = ERROR_SUCCESS;
};

// "Global\\Foo" gives ns "g" and canonical "Global\\Foo"; both "Foo" and "Local\\Foo" give ns "l"
// plus the uid and canonical "Local\\Foo", so the two spellings reach one segment and users' local
// names stay apart. The length check counts the prefix.
ParsedName parseName(std::u16string_view full) {
    ParsedName out;
    if (full.size() > kMaxName) {
        out.error = ERROR_FILENAME_EXCED_RANGE;
        return out;
    }
    std::u16string_view rest = full;
    std::string ns;
    if (rest.substr(0, 7) == u"Global\\") {
        rest.remove_prefix(7);
        ns = "g";
        out.canonical = u"Global\\";
    } else {
        if (rest.substr(0, 6) == u"Local\\") rest.remove_prefix(6);
        ns = "l" + std::to_string(::getuid());
        out.canonical = u"Local\\";
    }
    if (rest.empty()) {
        out.error = ERROR_INVALID_NAME;
        return out;
    }
    if (rest.find(u'\\') != std::u16string_view::npos) {
        out.error = ERROR_PATH_NOT_FOUND;  // no object directories below the namespaces
        return out;
    }
    out.canonical += rest;
    // Only a hash of the name goes into the shm name, so its characters never reach the file
    // system. Two names with the same hash are told apart by the stored canonical name that attach
    // compares.
    out.shmName = rootPrefix() + ns + "-" + hex16(fnv1a64(rest));
    return out;
}

std::filesystem::path objectsLockPath() { return host::pathIn("kernel/objects.lock"); }

// A holder counts only while its pid runs with the recorded start time; a reused pid has another
// start, and a zombie gives 0.
bool holderAlive(const Holder& h) noexcept { return h.pid > 0 && processStartTime(h.pid) == h.start; }

// Moves live holders to the front in their order and sets the count to match, reading at most
// kMaxHolders entries even if holderCount was stored larger.
void pruneHolders(SegHeader* hdr) noexcept {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < hdr->holderCount && i < kMaxHolders; ++i)
        if (holderAlive(hdr->holders[i])) hdr->holders[n++] = hdr->holders[i];
    hdr->holderCount = n;
}

// Keeps one entry per pid, so a second attach from this process only raises its count. Pruning
// only when the table is full spares a /proc read per holder on the common path.
bool addHolder(SegHeader* hdr) noexcept {
    auto pid = static_cast<std::int32_t>(::getpid());
    for (std::uint32_t i = 0; i < hdr->holderCount; ++i)
        if (hdr->holders[i].pid == pid) {
            ++hdr->holders[i].count;
            return true;
        }
    if (hdr->holderCount >= kMaxHolders) pruneHolders(hdr);
    if (hdr->holderCount >= kMaxHolders) return false;
    hdr->holders[hdr->holderCount++] = Holder{pid, 1, processStartTime(pid)};
    return true;
}

// Returns true when no holder is left.
bool removeHolder(SegHeader* hdr) noexcept {
    auto pid = static_cast<std::int32_t>(::getpid());
    for (std::uint32_t i = 0; i < hdr->holderCount; ++i) {
        if (hdr->holders[i].pid != pid) continue;
        if (--hdr->holders[i].count == 0) {
            hdr->holders[i] = hdr->holders[hdr->holderCount - 1];
            --hdr->holderCount;
        }
        break;
    }
    pruneHolders(hdr);
    return hdr->holderCount == 0;
}

// Rounds up to a multiple of 4096: 5000 gives 8192 and 0 stays 0.
std::size_t pageRound(std::uint64_t n) { return static_cast<std::size_t>((n + 4095) & ~std::uint64_t(4095)); }

// nameLen is clamped to the array, so a bad header cannot make the view reach past name.
std::u16string_view storedName(const SegHeader* hdr) noexcept {
    return std::u16string_view(hdr->name, std::min<std::size_t>(hdr->nameLen, kMaxName + 8));
}

class Segment;
// Recursive: a reference dropped while the table is locked (a failed open of
// an object that another thread closed meanwhile) detaches its segment, which
// takes the lock again.
std::recursive_mutex g_namedMutex;
// Maps a shm name to this process's live Segment, so a second open here shares one attachment
// instead of adding a holder. Entries are raw pointers that the Segment's destructor removes.
std::map<std::string, Segment*>* g_segments = nullptr;  // guarded by g_namedMutex; never destroyed

// Maps only the header page; MapViewOfFile maps data views separately from the same descriptor.
SegHeader* mapHeader(int fd) noexcept {
    void* p = ::mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SegHeader*>(p);
}

// Any errno not listed becomes ERROR_INVALID_PARAMETER.
DWORD errnoToWin(int e) noexcept {
    switch (e) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC:
    case EFBIG: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_NO_SYSTEM_RESOURCES;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    default: return ERROR_INVALID_PARAMETER;
    }
}

// One process's attachment to a segment: the mapped header and the descriptor
// for mapping views. Every handle and view of the object holds a reference;
// the last one detaches (and unlinks the segment when no process holds it any
// more). Unnamed mappings are segments without a name (a memfd).
class Segment final : public Object {
public:
    // Takes over the descriptor and the mapped header, both released by the destructor; an empty
    // shmName marks an unnamed memfd segment, which has no table entry and no holders.
    Segment(std::string shmName, int fd, SegHeader* hdr) noexcept : shmName_(std::move(shmName)), fd_(fd), hdr_(hdr) {}
    ~Segment() override;
    const char* kind() const noexcept override { return "segment"; }
    SegHeader* header() const noexcept { return hdr_; }
    int fd() const noexcept { return fd_; }
    NamedKind namedKind() const noexcept { return static_cast<NamedKind>(hdr_->kind); }

private:
    std::string shmName_;
    int fd_;
    SegHeader* hdr_;
};

Segment::~Segment() {
    if (namedKind() == NamedKind::Mutex) {
        auto* st = reinterpret_cast<MutexState*>(hdr_->state);
        if (!disownBeforeFree(st)) return;  // another thread here owns it: stay mapped
    }
    // The table entry is erased only if it still points here, since a newer Segment for the name
    // may have replaced it; the holder list then changes under the lock file, and the last holder
    // unlinks the name.
    if (!shmName_.empty()) {
        std::lock_guard lock(g_namedMutex);
        if (g_segments) {
            auto it = g_segments->find(shmName_);
            if (it != g_segments->end() && it->second == this) g_segments->erase(it);
        }
        host::FileLock fl(objectsLockPath());
        if (removeHolder(hdr_)) ::shm_unlink(("/" + shmName_).c_str());
    }
    ::munmap(hdr_, kHeaderBytes);
    ::close(fd_);
}

// existed makes finish report ERROR_ALREADY_EXISTS; error is meaningful only when seg is empty.
struct Attach {
    Ref<Segment> seg;
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
};

struct InitArgs {
    bool manualReset = false;
    bool initialState = false;
};

// Only events use the caller's arguments; a mapping's state bytes stay as the new segment gives
// them, zero-filled.
void initState(SegHeader* hdr, NamedKind kind, const InitArgs& args) noexcept {
    switch (kind) {
    case NamedKind::Event:
        initEventState(reinterpret_cast<EventState*>(hdr->state), args.manualReset, args.initialState);
        break;
    case NamedKind::Mutex: initMutexState(reinterpret_cast<MutexState*>(hdr->state), true); break;
    case NamedKind::Mapping: break;
    }
}

// Opens (and, with `create`, creates) the segment of a name. Called with
// g_namedMutex held.
Attach attach(NamedKind kind, std::u16string_view full, bool create, std::uint64_t dataSize,
              const InitArgs& args) noexcept {
    Attach out;
    try {
        // noteHostUse may throw, and attach is noexcept, so a failure here is ignored.
        noteHostUse();
    } catch (...) {
    }
    ParsedName pn = parseName(full);
    if (pn.error != ERROR_SUCCESS) {
        out.error = pn.error;
        return out;
    }
    if (!g_segments) g_segments = new (std::nothrow) std::map<std::string, Segment*>();
    if (!g_segments) {
        out.error = ERROR_NOT_ENOUGH_MEMORY;
        return out;
    }
    auto it = g_segments->find(pn.shmName);
    // tryAddRef fails once the cached segment's last reference is already dropping; the name is
    // then opened afresh through shm, like one not in the table.
    if (it != g_segments->end() && it->second->tryAddRef()) {
        Ref<Segment> seg(it->second);
        // Same hash but a different kind or full name is refused with the same error as the shm
        // path below.
        if (seg->namedKind() != kind || storedName(seg->header()) != pn.canonical) {
            out.error = ERROR_INVALID_HANDLE;
            return out;
        }
        out.seg = std::move(seg);
        out.existed = true;
        return out;
    }

    // The lock file is held until return, covering open, prune, unlink and create as one step
    // against other processes.
    host::FileLock fl(objectsLockPath());
    std::string path = "/" + pn.shmName;
    // Each pass either attaches, or retries after unlinking a vanished segment or losing a
    // creation race. After four passes with no segment, out.error is still success, and the check
    // after the loop reports ERROR_NOT_ENOUGH_MEMORY.
    for (int attempt = 0; attempt < 4 && !out.seg; ++attempt) {
        int fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat st {};
            SegHeader* hdr = nullptr;
            // A segment shorter than the header page is not mapped, as touching a page past its
            // end would fault; it then counts as invalid.
            if (::fstat(fd, &st) == 0 && std::size_t(st.st_size) >= kHeaderBytes) hdr = mapHeader(fd);
            bool valid = hdr && hdr->magic == kMagic && hdr->ready.load(std::memory_order_acquire) == 1;
            if (valid) pruneHolders(hdr);
            if (!valid || hdr->holderCount == 0) {
                // Vanished: its creator died half-way, or every holder has ended.
                if (hdr) ::munmap(hdr, kHeaderBytes);
                ::close(fd);
                ::shm_unlink(path.c_str());
                continue;
            }
            DWORD error = ERROR_SUCCESS;
            if (hdr->kind != static_cast<std::uint32_t>(kind) || storedName(hdr) != pn.canonical)
                error = ERROR_INVALID_HANDLE;  // the name belongs to another kind of object
            else if (!addHolder(hdr))
                error = ERROR_NO_SYSTEM_RESOURCES;
            if (error != ERROR_SUCCESS) {
                ::munmap(hdr, kHeaderBytes);
                ::close(fd);
                out.error = error;
                return out;
            }
            out.seg = Ref<Segment>(new (std::nothrow) Segment(pn.shmName, fd, hdr));
            out.existed = true;
            break;
        }
        if (errno != ENOENT) {
            out.error = errnoToWin(errno);
            return out;
        }
        if (!create) {
            out.error = ERROR_FILE_NOT_FOUND;
            return out;
        }
        // O_EXCL lets only one process initialise a segment; EEXIST means another made it between
        // the two opens, so the next pass opens it.
        fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            out.error = errnoToWin(errno);
            return out;
        }
        ::fchmod(fd, 0600);
        SegHeader* hdr = nullptr;
        // Header page plus data rounded to pages: dataSize 5000 gives 4096 + 8192 = 12288 bytes.
        if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + pageRound(dataSize))) != 0 || !(hdr = mapHeader(fd))) {
            out.error = errnoToWin(errno);
            ::close(fd);
            ::shm_unlink(path.c_str());
            return out;
        }
        hdr->magic = kMagic;
        hdr->kind = static_cast<std::uint32_t>(kind);
        hdr->nameLen = static_cast<std::uint32_t>(pn.canonical.size());
        std::memcpy(hdr->name, pn.canonical.data(), pn.canonical.size() * sizeof(char16_t));
        hdr->dataSize = dataSize;
        hdr->holderCount = 0;
        initState(hdr, kind, args);
        // The holder list was just emptied, so this first addHolder has room.
        addHolder(hdr);
        hdr->ready.store(1, std::memory_order_release);
        out.seg = Ref<Segment>(new (std::nothrow) Segment(pn.shmName, fd, hdr));
        out.existed = false;
    }
    if (!out.seg) {
        if (out.error == ERROR_SUCCESS) out.error = ERROR_NOT_ENOUGH_MEMORY;
        return out;
    }
    (*g_segments)[pn.shmName] = out.seg.get();
    return out;
}

// --- Mappings and views -------------------------------------------------------------------------
class Mapping final : public Object {
public:
    // writable decides whether MapViewOfFile grants write views, apart from the handle's own
    // access bits.
    Mapping(Ref<Segment> seg, bool writable) noexcept : seg_(std::move(seg)), writable_(writable) {}
    const char* kind() const noexcept override { return "mapping"; }
    const Ref<Segment>& segment() const noexcept { return seg_; }
    bool writable() const noexcept { return writable_; }

private:
    Ref<Segment> seg_;
    bool writable_;
};

// Each view keeps a reference to its segment, so the descriptor and the holder entry outlive the
// mapping handle while views remain.
struct View {
    Ref<Segment> seg;
    std::size_t bytes;
};
std::mutex g_viewMutex;
std::map<std::uintptr_t, View>* g_views = nullptr;  // guarded by g_viewMutex; never destroyed

// Event and Mutex objects work on the state bytes in the shared header and hold a reference to the
// segment, keeping that memory mapped as long as the handle lives.
HANDLE wrap(const Ref<Segment>& seg, DWORD access, bool writableMapping) noexcept {
    SegHeader* h = seg->header();
    Ref<Object> obj;
    switch (seg->namedKind()) {
    case NamedKind::Event:
        obj = Ref<Object>(new (std::nothrow) Event(reinterpret_cast<EventState*>(h->state), Ref<Object>(seg)));
        break;
    case NamedKind::Mutex:
        obj = Ref<Object>(new (std::nothrow) Mutex(reinterpret_cast<MutexState*>(h->state), Ref<Object>(seg)));
        break;
    case NamedKind::Mapping: obj = Ref<Object>(new (std::nothrow) Mapping(seg, writableMapping)); break;
    }
    if (!obj) return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    return insertHandle(std::move(obj), access);
}

// A successful create of an existing object leaves ERROR_ALREADY_EXISTS as the last error,
// otherwise ERROR_SUCCESS.
HANDLE finish(const Attach& a, DWORD access, bool writableMapping = true) noexcept {
    if (!a.seg) return fail(a.error, HANDLE(nullptr));
    HANDLE h = wrap(a.seg, access, writableMapping);
    if (h) ::SetLastError(a.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}
}  // namespace

HANDLE createNamedEvent(LPSECURITY_ATTRIBUTES, bool manualReset, bool initialState, LPCWSTR name,
                        DWORD access) noexcept {
    // g_namedMutex stays held across attach and wrap, as attach requires.
    std::lock_guard lock(g_namedMutex);
    return finish(attach(NamedKind::Event, name, true, 0, InitArgs{manualReset, initialState}), access);
}

HANDLE createNamedMutex(LPSECURITY_ATTRIBUTES, bool initialOwner, LPCWSTR name, DWORD access) noexcept {
    std::lock_guard lock(g_namedMutex);
    Attach a = attach(NamedKind::Mutex, name, true, 0, InitArgs{});
    HANDLE h = finish(a, access);
    // Only the creator takes the initial ownership it asked for.
    if (h && initialOwner && !a.existed) {
        if (auto m = objectAs<Mutex>(h)) m->tryTake();
        ::SetLastError(ERROR_SUCCESS);
    }
    return h;
}

HANDLE createNamedMapping(LPSECURITY_ATTRIBUTES, std::uint64_t size, LPCWSTR name, DWORD access) noexcept {
    std::lock_guard lock(g_namedMutex);
    return finish(attach(NamedKind::Mapping, name, true, size, InitArgs{}), access);
}

HANDLE openNamed(NamedKind kind, DWORD access, LPCWSTR name) noexcept {
    std::lock_guard lock(g_namedMutex);
    Attach a = attach(kind, name, false, 0, InitArgs{});
    // The handle's view rights follow the requested access: any of FILE_MAP_WRITE, GENERIC_WRITE
    // or GENERIC_ALL makes it writable.
    bool writable = (access & (FILE_MAP_WRITE | GENERIC_WRITE | GENERIC_ALL)) != 0;
    HANDLE h = finish(a, access, writable);
    // Opening reports success even though the object existed, unlike the create paths.
    if (h) ::SetLastError(ERROR_SUCCESS);
    return h;
}

// Walks /dev/shm for names with this root's prefix, maps each header read-only and keeps ready
// objects with at least one live holder. It only reads, so dead holders are skipped but not
// pruned.
std::vector<NamedObjectInfo> listNamed() {
    std::vector<NamedObjectInfo> out;
    std::string prefix = rootPrefix();
    DIR* d = ::opendir("/dev/shm");
    if (!d) return out;
    host::FileLock fl(objectsLockPath());
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(prefix, 0) != 0) continue;
        int fd = ::shm_open(("/" + n).c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) continue;
        struct stat st {};
        void* p = MAP_FAILED;
        if (::fstat(fd, &st) == 0 && std::size_t(st.st_size) >= kHeaderBytes)
            p = ::mmap(nullptr, kHeaderBytes, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) continue;
        const auto* hdr = static_cast<const SegHeader*>(p);
        if (hdr->magic == kMagic && hdr->ready.load(std::memory_order_acquire) == 1) {
            NamedObjectInfo info;
            info.name = std::u16string(storedName(hdr));
            info.kind = kindName(static_cast<NamedKind>(hdr->kind));
            info.size = hdr->dataSize;
            for (std::uint32_t i = 0; i < hdr->holderCount && i < kMaxHolders; ++i)
                if (holderAlive(hdr->holders[i])) info.holders.push_back(static_cast<std::uint32_t>(hdr->holders[i].pid));
            if (!info.holders.empty()) out.push_back(std::move(info));
        }
        ::munmap(p, kHeaderBytes);
    }
    ::closedir(d);
    return out;
}

}  // namespace sv::kernel::detail

namespace sv::kernel {
std::vector<NamedObjectInfo> namedObjects() { return detail::listNamed(); }
}  // namespace sv::kernel

using namespace sv::kernel;
using namespace sv::kernel::detail;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) noexcept {
    if (std::int64_t code = sv::faults::take("kernel.createMapping"))
        return fail(static_cast<DWORD>(code), HANDLE(nullptr));
    if (file != INVALID_HANDLE_VALUE) return fail(ERROR_NOT_SUPPORTED, HANDLE(nullptr));
    // The low byte holds the page protection; higher flag bits are ignored.
    DWORD page = protect & 0xFFu;
    if (page != PAGE_READWRITE && page != PAGE_READONLY && page != PAGE_WRITECOPY)
        return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    // High 1 and low 0 give 4 GiB; sizes above 2^34 bytes (16 GiB) are refused.
    std::uint64_t size = (std::uint64_t(maximumSizeHigh) << 32) | maximumSizeLow;
    if (size == 0) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));  // page-file backed needs a size
    if (size > (std::uint64_t(1) << 34)) return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    // A read-only mapping hands out read plus standard rights; the other protections get full
    // access.
    DWORD access = page == PAGE_READONLY ? (FILE_MAP_READ | STANDARD_RIGHTS_REQUIRED) : FILE_MAP_ALL_ACCESS;
    // An empty name is treated like no name and yields an unnamed mapping.
    if (name && *name) {
        HANDLE h = createNamedMapping(attributes, size, name, access);
        if (h && GetLastError() == ERROR_ALREADY_EXISTS && page != PAGE_READONLY) {
            // The handle's rights follow the request, the contents the existing object.
        }
        return h;
    }
    // An unnamed mapping uses the same header layout over a memfd but has no name, no holders and
    // no table entry, so its Segment only unmaps and closes at the end.
    int fd = ::memfd_create("sv-mapping", MFD_CLOEXEC);
    if (fd < 0) return fail(errnoToWin(errno), HANDLE(nullptr));
    SegHeader* hdr = nullptr;
    if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + pageRound(size))) != 0 || !(hdr = mapHeader(fd))) {
        DWORD e = errnoToWin(errno);
        ::close(fd);
        return fail(e, HANDLE(nullptr));
    }
    hdr->magic = kMagic;
    hdr->kind = static_cast<std::uint32_t>(NamedKind::Mapping);
    hdr->dataSize = size;
    hdr->ready.store(1, std::memory_order_release);
    Ref<Segment> seg(new (std::nothrow) Segment(std::string(), fd, hdr));
    if (!seg) return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    HANDLE h = wrap(seg, access, page != PAGE_READONLY);
    if (h) ::SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL /*inherit*/, LPCWSTR name) noexcept {
    if (std::int64_t code = sv::faults::take("kernel.openMapping"))
        return fail(static_cast<DWORD>(code), HANDLE(nullptr));
    if (!name || !*name) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    return openNamed(NamedKind::Mapping, desiredAccess, name);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) noexcept {
    if (std::int64_t code = sv::faults::take("kernel.mapView")) return fail(static_cast<DWORD>(code), LPVOID(nullptr));
    Ref<Mapping> m = objectAs<Mapping>(mapping);
    if (!m) return fail(ERROR_INVALID_HANDLE, LPVOID(nullptr));
    DWORD handleAccess = accessOf(mapping);
    // FILE_MAP_ALL_ACCESS holds the copy bit too; copy-on-write is the copy
    // bit alone.
    bool copy = (desiredAccess & (FILE_MAP_COPY | FILE_MAP_WRITE | FILE_MAP_READ)) == FILE_MAP_COPY;
    bool wantWrite = (desiredAccess & FILE_MAP_WRITE) != 0;
    bool wantRead = (desiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
    if (!wantRead) return fail(ERROR_INVALID_PARAMETER, LPVOID(nullptr));
    // A write view needs both a writable Mapping and a write right on the handle.
    if (wantWrite && (!m->writable() || !(handleAccess & (FILE_MAP_WRITE | GENERIC_WRITE | GENERIC_ALL))))
        return fail(ERROR_ACCESS_DENIED, LPVOID(nullptr));
    if (!(handleAccess & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY | GENERIC_READ | GENERIC_ALL)))
        return fail(ERROR_ACCESS_DENIED, LPVOID(nullptr));
    std::uint64_t offset = (std::uint64_t(offsetHigh) << 32) | offsetLow;
    // The offset must be a multiple of 64 KiB: 0x10000 passes, 0x1000 fails.
    if (offset % 65536 != 0) return fail(ERROR_MAPPED_ALIGNMENT, LPVOID(nullptr));
    const Ref<Segment>& seg = m->segment();
    std::uint64_t size = seg->header()->dataSize;
    if (offset >= size) return fail(ERROR_ACCESS_DENIED, LPVOID(nullptr));
    // Zero bytes means up to the end: with size 100000 and offset 65536 the view is 34464 bytes.
    if (bytes == 0) bytes = static_cast<SIZE_T>(size - offset);
    if (bytes > size - offset) return fail(ERROR_ACCESS_DENIED, LPVOID(nullptr));
    // Copy views are writable but MAP_PRIVATE, so their writes stay in this process.
    int prot = PROT_READ | (wantWrite || copy ? PROT_WRITE : 0);
    int flags = copy ? MAP_PRIVATE : MAP_SHARED;
    // The data starts after the header page; kHeaderBytes plus a 64 KiB multiple stays
    // page-aligned, as mmap needs.
    void* p = ::mmap(nullptr, bytes, prot, flags, seg->fd(), static_cast<off_t>(kHeaderBytes + offset));
    if (p == MAP_FAILED) return fail(errnoToWin(errno), LPVOID(nullptr));
    std::lock_guard lock(g_viewMutex);
    if (!g_views) g_views = new (std::nothrow) std::map<std::uintptr_t, View>();
    if (!g_views) {
        ::munmap(p, bytes);
        return fail(ERROR_NOT_ENOUGH_MEMORY, LPVOID(nullptr));
    }
    (*g_views)[reinterpret_cast<std::uintptr_t>(p)] = View{seg, bytes};
    return p;
}

// The entry is taken out under the lock, and the munmap happens after it is released.
BOOL UnmapViewOfFile(LPCVOID baseAddress) noexcept {
    View v;
    {
        std::lock_guard lock(g_viewMutex);
        auto key = reinterpret_cast<std::uintptr_t>(baseAddress);
        if (!g_views) return fail(ERROR_INVALID_ADDRESS, FALSE);
        auto it = g_views->find(key);
        if (it == g_views->end()) return fail(ERROR_INVALID_ADDRESS, FALSE);
        v = std::move(it->second);
        g_views->erase(it);
    }
    ::munmap(const_cast<void*>(baseAddress), v.bytes);
    return TRUE;  // v's reference goes here, after the view is gone
}
