/*
 * Simulates Win32 top-level windows and posted messages shared by the processes of one host.
 * Windows live in a text table under the host root that is read whole and rewritten whole while
 * holding a FileLock on windows.lock; each row names a handle, an owning process (pid plus start
 * time), a thread, a class and a title. Each process has one message queue: an abstract-namespace
 * datagram socket named after its pid and start time, drained by a detached reader thread into a
 * deque that PeekMessageW and waitForPostedMessage consume. A post looks up the owner of the
 * window and sends one fixed-size record to that owner's socket.
 */
#include "platform/window.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/time.h"
#include "platform/wstring.h"
#include "window_internal.h"

namespace fs = std::filesystem;

namespace sv::host::detail {

// Returns field 22 of /proc/<pid>/stat, the start time, or 0 when the pid is 0, the file cannot be
// read, the line is malformed or the task is a zombie or dead. A real start of 0 is returned as 1,
// so 0 keeps meaning no process and later lookups of that same process still get 1 and match.
std::uint64_t processStartTime(DWORD pid) {
    if (pid == 0) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    auto text = readFile(path);
    if (!text) return 0;
    // "pid (comm) S ppid ...": comm may hold spaces and parentheses, so the
    // fields are counted from the last ')'.
    std::size_t close = text->rfind(')');
    // close + 2 must leave at least the state character after the ") " that ends the name.
    if (close == std::string::npos || close + 2 >= text->size()) return 0;
    std::string_view rest(text->data() + close + 2, text->size() - close - 2);
    // Z is a zombie and X or x a dead task: the pid still has a stat file, but the process has
    // ended.
    if (rest.empty() || rest[0] == 'Z' || rest[0] == 'X' || rest[0] == 'x') return 0;
    // State is field 3; the start time is field 22, i.e. the 20th after the state.
    std::size_t pos = 0;
    // Each pass steps past one space, so the 19 passes for fields 3 to 21 leave pos at the first
    // character of field 22; a line with fewer fields returns 0.
    for (int field = 3; field < 22; ++field) {
        pos = rest.find(' ', pos);
        if (pos == std::string_view::npos) return 0;
        ++pos;
    }
    std::uint64_t start = 0;
    auto r = std::from_chars(rest.data() + pos, rest.data() + rest.size(), start);
    if (r.ec != std::errc()) return 0;
    return start == 0 ? 1 : start;
}

// A ProcessId with start 0 matches any live process with that pid. Otherwise the start time must
// match too, so a pid reused by a later process reads as dead.
bool processAlive(const ProcessId& p) {
    if (p.pid == 0) return false;
    std::uint64_t now = processStartTime(p.pid);
    return now != 0 && (p.start == 0 || now == p.start);
}

// The identity is cached in a function-local static, which a forked child inherits. The check
// below makes such a child rebuild its identity on every call instead of using the parent's.
ProcessId currentProcess() {
    static const ProcessId self = [] {
        ProcessId p;
        p.pid = static_cast<DWORD>(::getpid());
        p.start = processStartTime(p.pid);
        return p;
    }();
    // A forked child has another pid; the host's children exec, but be exact.
    if (self.pid != static_cast<DWORD>(::getpid())) {
        ProcessId p;
        p.pid = static_cast<DWORD>(::getpid());
        p.start = processStartTime(p.pid);
        return p;
    }
    return self;
}

DWORD currentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// Writes each escaped byte as %HH in upper-case hex and copies every other byte unchanged.
// Escaping '%' itself lets unescapeField restore the text exactly. With space set, "a b%" becomes
// "a%20b%25".
std::string escapeField(std::string_view text, bool space) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '%' || u < 0x20 || u == 0x7F || (space && c == ' ')) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Decodes %HH only when from_chars consumes both following characters as hex. Any other '%' is
// copied as it stands, so "%4G" stays "%4G" while "%41" becomes "A".
std::string unescapeField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned v = 0;
            auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
            if (r.ec == std::errc() && r.ptr == text.data() + i + 3) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// An empty word is written as two quotes so it still takes a place in the line. Inside quotes, tab
// and newline become \t and \n, and other control bytes become \xHH.
std::string quoteWord(std::string_view word) {
    bool plain = !word.empty();
    for (char c : word) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '"' || c == '\\' || u < 0x20 || u == 0x7F) plain = false;
    }
    if (plain) return std::string(word);
    std::string out = "\"";
    for (char c : word) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Runs of spaces separate words. An unquoted word runs to the next space exactly as written. A
// quoted word runs to the next unescaped quote, and the escapes that quoteWord writes are undone.
// A missing closing quote ends the word at the end of the line, and a backslash that is the last
// character is kept as is.
std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] != '"') {
            std::size_t sp = line.find(' ', i);
            if (sp == std::string_view::npos) sp = line.size();
            out.emplace_back(line.substr(i, sp - i));
            i = sp;
            continue;
        }
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] != '\\' || i + 1 >= line.size()) {
                word += line[i];
                continue;
            }
            char e = line[++i];
            if (e == 'n') {
                word += '\n';
            } else if (e == 't') {
                word += '\t';
            } else if (e == 'x' && i + 2 < line.size()) {
                unsigned v = 0;
                std::from_chars(line.data() + i + 1, line.data() + i + 3, v, 16);
                word += static_cast<char>(v);
                i += 2;
            } else {
                word += e;
            }
        }
        ++i;  // the closing quote
        out.push_back(std::move(word));
    }
    return out;
}

// Splits on '\n' only. A '#' after leading spaces does not make a comment, and a trailing '\r'
// stays in the line. A last line without a newline is still returned.
std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> out;
    auto text = readFile(file);
    if (!text) return out;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t nl = text->find('\n', pos);
        if (nl == std::string::npos) nl = text->size();
        if (nl > pos && (*text)[pos] != '#') out.emplace_back(text->substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

bool appendLine(const fs::path& file, std::string_view line) {
    fs::path lockFile = file;
    lockFile += ".lock";
    FileLock lock(lockFile);
    FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) return false;
    std::string text(line);
    text += '\n';
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Accepts decimal, or hex after a 0x or 0X prefix. The whole text must be consumed, so a sign, a
// space, trailing text or a value above 64 bits fails and leaves *out unchanged. "0x" alone is
// tried as decimal and fails.
bool parseNumber(std::string_view text, std::uint64_t* out) {
    if (text.empty()) return false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    *out = v;
    return true;
}

namespace {

// ---- The message queue of this process ---------------------------------------

// What travels between processes: a MSG with fixed-width fields.
struct Wire {
    // readerLoop drops any datagram whose first word is not kWireMagic.
    std::uint32_t magic;
    std::uint32_t message;
    std::uint64_t hwnd;
    std::uint64_t wParam;
    std::int64_t lParam;
    std::uint32_t time;
    std::int32_t x;
    std::int32_t y;
    std::uint32_t senderPid;
};
constexpr std::uint32_t kWireMagic = 0x53564D31;  // "SVM1"

// Windows refuses further posts once a thread has this many messages waiting.
constexpr std::size_t kQueueLimit = 10000;

// Fills addr with the queue name of a process in the abstract namespace: sun_path[0] stays 0 from
// the memset, and the name follows it. The returned length covers the name but no terminator,
// because abstract names are matched by length. Receiver and sender both compute it here, so they
// agree. The start time in the name gives a process that reuses a pid a different address.
socklen_t queueAddress(const ProcessId& p, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // An abstract name: it vanishes with the process, so a post to a window of a
    // process that ended fails at once instead of filling a dead queue.
    int n = std::snprintf(addr->sun_path + 1, sizeof addr->sun_path - 1, "sonvari-host.msg.%u.%llu",
                          static_cast<unsigned>(p.pid), static_cast<unsigned long long>(p.start));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
}

// One per process. readerLoop appends under mutex, then signals arrived for threads blocked in
// waitForPostedMessage and the notify eventfd for callers polling postedMessageNotifyFd. pid
// records which process built it, so a forked child builds its own.
struct Queue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<MSG> messages;
    int socket = -1;
    int notify = -1;
    DWORD pid = 0;
};

// Guards g_queue. queue() holds it while it checks or creates the queue, and PeekMessageW holds it
// while it reads the pointer.
std::mutex g_queueMutex;
Queue* g_queue = nullptr;  // created once, kept for the life of the process

MSG fromWire(const Wire& w) {
    MSG m;
    m.hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w.hwnd));
    m.message = w.message;
    m.wParam = static_cast<WPARAM>(w.wParam);
    m.lParam = static_cast<LPARAM>(w.lParam);
    m.time = w.time;
    m.pt.x = w.x;
    m.pt.y = w.y;
    return m;
}

// Runs on a detached thread for the rest of the process. A datagram of the wrong size or magic is
// dropped. So is a message that arrives while kQueueLimit are waiting: the continue inside the
// lock scope also skips both notifications. Any recv error other than EINTR ends the thread.
void readerLoop(Queue* q) {
    for (;;) {
        Wire w{};
        ssize_t n = ::recv(q->socket, &w, sizeof w, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (static_cast<std::size_t>(n) != sizeof w || w.magic != kWireMagic) continue;
        {
            std::lock_guard lock(q->mutex);
            if (q->messages.size() >= kQueueLimit) continue;
            q->messages.push_back(fromWire(w));
        }
        // Both notifications happen after the mutex is released. The eventfd write adds 1 to its
        // counter; it is non-blocking, so a full counter only loses that wakeup.
        q->arrived.notify_all();
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t wr = ::write(q->notify, &one, sizeof one);
    }
}

// Creates the queue on the first call, and again in a forked child, whose inherited g_queue
// carries the parent's pid. If the socket, the bind or the eventfd fails, it returns nullptr and
// leaves g_queue unchanged, so the next call tries again. The bind fails, for example, when
// another socket already holds this process's name. SOCK_DGRAM keeps message boundaries, so each
// recv yields one whole Wire.
Queue* queue() {
    std::lock_guard lock(g_queueMutex);
    DWORD pid = static_cast<DWORD>(::getpid());
    if (g_queue && g_queue->pid == pid) return g_queue;
    ProcessId self = currentProcess();
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return nullptr;
    sockaddr_un addr;
    socklen_t len = queueAddress(self, &addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(s);
        return nullptr;
    }
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        ::close(s);
        return nullptr;
    }
    auto* q = new Queue;
    q->socket = s;
    q->notify = fd;
    q->pid = pid;
    // The reader keeps the socket drained, so senders never wait on the
    // kernel's small datagram backlog; it lives as long as the process.
    std::thread(readerLoop, q).detach();
    g_queue = q;
    return q;
}

// One unbound datagram socket shared by all senders in the process, recreated after fork. The
// 2-second send timeout bounds how long sendto blocks when a receiver's buffer is full. If
// socket() fails, fd stays -1, and the next call tries again.
int senderSocket() {
    static std::mutex m;
    static int fd = -1;
    static DWORD forPid = 0;
    std::lock_guard lock(m);
    DWORD pid = static_cast<DWORD>(::getpid());
    if (fd >= 0 && forPid == pid) return fd;
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    forPid = pid;
    return fd;
}

// ---- The window list in the host root ------------------------------------------

struct Entry {
    std::uint32_t hwnd = 0;
    // Pid plus start time, so processAlive recognises rows whose process has ended or whose pid
    // now belongs to another process.
    ProcessId owner;
    // The thread that registered the window, reported by GetWindowThreadProcessId.
    DWORD tid = 0;
    std::string cls;    // UTF-8
    std::string title;  // UTF-8
    bool messageOnly = false;  // not listed, no broadcasts; reached by its handle
};

// A one-time right to take the foreground, added by AllowSetForegroundWindow and used up by
// SetForegroundWindow. start is 0 for ASFW_ANY, and prune never drops such an entry.
struct Allowance {
    DWORD pid = 0;  // ASFW_ANY for every process
    std::uint64_t start = 0;
};

// In-memory copy of windows.txt. next is the handle the next addWindow hands out, and foreground
// is 0 when no window has it. New windows are appended, so walking in reverse lists the newest
// first.
struct Table {
    std::uint32_t next = 0x00010010;
    std::uint32_t foreground = 0;
    std::vector<Entry> windows;  // oldest first
    std::vector<Allowance> allowed;
};

fs::path tablePath() { return pathIn("windows/windows.txt"); }
fs::path windowsLockPath() { return pathIn("windows/windows.lock"); }

// Splits at single spaces into at most maxFields pieces; the last piece holds the rest of the
// line, spaces included. splitFields("a b c d", 3) gives "a", "b", "c d". A line with fewer spaces
// gives fewer pieces, and an empty line gives one empty piece.
std::vector<std::string_view> splitFields(std::string_view line, int maxFields) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= line.size() && static_cast<int>(out.size()) < maxFields - 1) {
        std::size_t sp = line.find(' ', pos);
        if (sp == std::string_view::npos) break;
        out.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
    out.push_back(line.substr(std::min(pos, line.size())));
    return out;
}

// Lines with an unknown keyword or an unparsable number are skipped instead of failing the read,
// and a missing file yields the defaults. The title is the sixth field and takes the rest of the
// line. That is why writeTable escapes spaces in the class but not in the title.
Table readTable() {
    Table t;
    for (const std::string& text : readLines(tablePath())) {
        std::string_view line = text;
        std::uint64_t a = 0, b = 0;
        if (line.rfind("next ", 0) == 0) {
            if (parseNumber(line.substr(5), &a)) t.next = static_cast<std::uint32_t>(a);
        } else if (line.rfind("foreground ", 0) == 0) {
            if (parseNumber(line.substr(11), &a)) t.foreground = static_cast<std::uint32_t>(a);
        } else if (line.rfind("allow ", 0) == 0) {
            auto f = splitFields(line.substr(6), 2);
            if (f.size() == 2 && parseNumber(f[0], &a) && parseNumber(f[1], &b))
                t.allowed.push_back({static_cast<DWORD>(a), b});
        } else if (line.rfind("window ", 0) == 0 || line.rfind("message ", 0) == 0) {
            // window|message <hwnd> <pid> <start> <tid> <class> <title...>
            const bool messageOnly = line[0] == 'm';
            // 8 and 7 are the lengths of "message " and "window ".
            auto f = splitFields(line.substr(messageOnly ? 8 : 7), 6);
            if (f.size() != 6) continue;
            Entry e;
            std::uint64_t pid = 0, start = 0, tid = 0, h = 0;
            if (!parseNumber(f[0], &h) || !parseNumber(f[1], &pid) || !parseNumber(f[2], &start) ||
                !parseNumber(f[3], &tid))
                continue;
            e.hwnd = static_cast<std::uint32_t>(h);
            e.owner = {static_cast<DWORD>(pid), start};
            e.tid = static_cast<DWORD>(tid);
            e.cls = unescapeField(f[4]);
            e.title = unescapeField(f[5]);
            e.messageOnly = messageOnly;
            t.windows.push_back(std::move(e));
        }
    }
    return t;
}

// Rebuilds the whole file from t; readLines skips the comment header on the next read. The
// foreground line is left out when it is 0, which readTable reads back as 0.
bool writeTable(const Table& t) {
    std::string out = "# Top-level windows of the simulated host.\n"
                      "# window <handle> <pid> <process start> <thread> <class> <title>\n"
                      "# (\"message\" in place of \"window\": a message-only window)\n";
    out += "next " + hex32(t.next) + "\n";
    if (t.foreground) out += "foreground " + hex32(t.foreground) + "\n";
    for (const auto& a : t.allowed)
        out += "allow " + std::to_string(a.pid) + " " + std::to_string(a.start) + "\n";
    for (const auto& e : t.windows) {
        out += (e.messageOnly ? "message " : "window ") + hex32(e.hwnd) + " " + std::to_string(e.owner.pid) + " " + std::to_string(e.owner.start) +
               " " + std::to_string(e.tid) + " " + escapeField(e.cls, true) + " " + escapeField(e.title, false) +
               "\n";
    }
    return writeFileAtomic(tablePath(), out);
}

// Drops windows and permissions of processes that ended.
bool prune(Table& t) {
    // Returns whether any row was removed. An ASFW_ANY allowance has no process behind it and
    // stays. The foreground is cleared when no remaining window carries its handle.
    std::size_t before = t.windows.size() + t.allowed.size();
    std::erase_if(t.windows, [](const Entry& e) { return !processAlive(e.owner); });
    std::erase_if(t.allowed, [](const Allowance& a) { return a.pid != ASFW_ANY && !processAlive({a.pid, a.start}); });
    if (t.foreground && std::none_of(t.windows.begin(), t.windows.end(),
                                     [&](const Entry& e) { return e.hwnd == t.foreground; }))
        t.foreground = 0;
    return before != t.windows.size() + t.allowed.size();
}

std::uint32_t handleValue(HWND h) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h)); }
HWND handleOf(std::uint32_t v) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v)); }

// Rejects 0 and any handle wider than 32 bits, which would otherwise match the row of its
// truncated value. The search stops at the first row with the value: if that row's owner has
// ended, the window counts as gone.
const Entry* findLive(const Table& t, HWND hwnd) {
    std::uint32_t v = handleValue(hwnd);
    if (v == 0 || reinterpret_cast<std::uintptr_t>(hwnd) > 0xFFFFFFFFu) return nullptr;
    for (const auto& e : t.windows)
        if (e.hwnd == v) return processAlive(e.owner) ? &e : nullptr;
    return nullptr;
}

// Converts the UTF-8 class and title stored in the table to the UTF-16 the W functions return.
WindowInfo infoOf(const Entry& e) {
    WindowInfo w;
    w.hwnd = handleOf(e.hwnd);
    w.processId = e.owner.pid;
    w.threadId = e.tid;
    w.className = fromUtf8(e.cls);
    w.title = fromUtf8(e.title);
    return w;
}

void recordForeground(const std::string& line) { appendLine(pathIn("windows/foreground.txt"), line); }

// Copies at most maxCount - 1 characters, always adds a terminator when a buffer is given, and
// returns the count copied without the terminator. For title "Hello" with maxCount 3, the buffer
// gets "He" and 2 is returned. A null buffer or maxCount of 0 copies nothing and returns 0.
int copyOut(const std::u16string& s, LPWSTR buffer, int maxCount) {
    if (!buffer || maxCount <= 0) return 0;
    int n = static_cast<int>(std::min<std::size_t>(s.size(), static_cast<std::size_t>(maxCount - 1)));
    std::copy(s.begin(), s.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

}  // namespace

bool ensureQueue() { return queue() != nullptr; }

// Checks first that the target is alive, so a post to a process that ended fails with
// ERROR_INVALID_WINDOW_HANDLE without using the socket. The Wire is zero-initialised, so the point
// fields arrive as 0. time is stamped here from GetTickCount.
DWORD sendToProcess(const ProcessId& to, const MSG& msg) {
    if (!processAlive(to)) return ERROR_INVALID_WINDOW_HANDLE;
    Wire w{};
    w.magic = kWireMagic;
    w.message = msg.message;
    w.hwnd = reinterpret_cast<std::uintptr_t>(msg.hwnd);
    w.wParam = msg.wParam;
    w.lParam = msg.lParam;
    w.time = GetTickCount();
    w.senderPid = static_cast<std::uint32_t>(::getpid());
    int fd = senderSocket();
    if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    sockaddr_un addr;
    socklen_t len = queueAddress(to, &addr);
    // Retries only on EINTR. ECONNREFUSED or ENOENT mean nothing is bound at the target's name, so
    // the window counts as gone. A short send, a send timeout or any other error becomes
    // ERROR_NOT_ENOUGH_QUOTA.
    for (;;) {
        ssize_t n = ::sendto(fd, &w, sizeof w, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
        if (n == static_cast<ssize_t>(sizeof w)) return ERROR_SUCCESS;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ECONNREFUSED || errno == ENOENT)) return ERROR_INVALID_WINDOW_HANDLE;
        return ERROR_NOT_ENOUGH_QUOTA;
    }
}

// Reads the table without the lock and without pruning, and checks liveness in memory.
// Message-only windows are left out because they get no broadcasts.
std::vector<LiveWindow> liveWindows() {
    Table t = readTable();
    std::vector<LiveWindow> out;
    for (auto it = t.windows.rbegin(); it != t.windows.rend(); ++it)
        if (!it->messageOnly && processAlive(it->owner)) out.push_back({handleOf(it->hwnd), it->owner});
    return out;
}

bool windowOwner(HWND hwnd, ProcessId* owner) {
    Table t = readTable();
    const Entry* e = findLive(t, hwnd);
    if (!e) return false;
    if (owner) *owner = e->owner;
    return true;
}

}  // namespace sv::host::detail

namespace sv::host {
using namespace detail;

namespace {
// Creates the queue first, so posts to the new window have a socket to reach. The read, prune,
// append and rewrite all happen while holding the FileLock on windows.lock, the same lock the
// other writers take. Handles step by 2. Once next passes 0x7FFFFFF0 or wraps to 0, it restarts at
// 0x00010010: a window given 0x7FFFFFF0 leaves next at 0x00010010.
HWND addWindow(std::u16string_view className, std::u16string_view title, bool messageOnly) {
    if (!ensureQueue()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    FileLock lock(windowsLockPath());
    Table t = readTable();
    prune(t);
    Entry e;
    e.hwnd = t.next;
    t.next += 2;
    if (t.next == 0 || t.next > 0x7FFFFFF0u) t.next = 0x00010010;
    e.owner = currentProcess();
    e.tid = currentThreadId();
    e.cls = toUtf8(className);
    e.title = toUtf8(title);
    e.messageOnly = messageOnly;
    t.windows.push_back(e);
    if (!writeTable(t)) {
        SetLastError(ERROR_CANTWRITE);
        return nullptr;
    }
    return handleOf(e.hwnd);
}

// Lists live windows of the requested kind, newest first. Reads without the lock.
std::vector<WindowInfo> listWindows(bool messageOnly) {
    Table t = readTable();
    std::vector<WindowInfo> out;
    for (auto it = t.windows.rbegin(); it != t.windows.rend(); ++it)
        if (it->messageOnly == messageOnly && processAlive(it->owner)) out.push_back(infoOf(*it));
    return out;
}
}  // namespace

HWND registerWindow(std::u16string_view className, std::u16string_view title) {
    return addWindow(className, title, false);
}

HWND registerMessageWindow(std::u16string_view className, std::u16string_view title) {
    return addWindow(className, title, true);
}

std::vector<WindowInfo> messageWindows() { return listWindows(true); }

std::vector<WindowInfo> windows() { return listWindows(false); }

bool windowInfo(HWND hwnd, WindowInfo* out) {
    Table t = readTable();
    const Entry* e = findLive(t, hwnd);
    if (!e) return false;
    if (out) *out = infoOf(*e);
    return true;
}

// A nonzero code from faults::take("window.post") is returned as the error, and nothing is posted.
DWORD postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (std::int64_t code = faults::take("window.post")) return static_cast<DWORD>(code);
    MSG m;
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    if (hwnd == nullptr) {
        // The calling thread's own queue.
        if (!ensureQueue()) return ERROR_NOT_ENOUGH_MEMORY;
        return sendToProcess(currentProcess(), m);
    }
    // Sends a copy to each live window that is not message-only, the caller's own windows
    // included, with hwnd set to that window. A failure for a single target is ignored, and the
    // call reports success even when there are no windows.
    if (hwnd == HWND_BROADCAST) {
        for (const auto& w : liveWindows()) {
            m.hwnd = w.hwnd;
            sendToProcess(w.owner, m);
        }
        return ERROR_SUCCESS;
    }
    ProcessId owner;
    if (!windowOwner(hwnd, &owner)) return ERROR_INVALID_WINDOW_HANDLE;
    m.hwnd = hwnd;
    return sendToProcess(owner, m);
}

// The eventfd counter grows by one for each queued message. Nothing here reads it back, so after
// an arrival it stays readable until the caller reads it. Returns -1 when the queue cannot be
// made.
int postedMessageNotifyFd() {
    Queue* q = queue();
    return q ? q->notify : -1;
}

// Waits up to timeoutMs for any message and removes the oldest. It applies none of the window or
// range filters that PeekMessageW applies. A timeout of 0 or less checks once. Returns false on
// timeout, on a null msg or when there is no queue.
bool waitForPostedMessage(MSG* msg, int timeoutMs) {
    Queue* q = queue();
    if (!q || !msg) return false;
    std::unique_lock lock(q->mutex);
    if (!q->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !q->messages.empty(); }))
        return false;
    *msg = q->messages.front();
    q->messages.pop_front();
    return true;
}

std::vector<std::string> foregroundRecord() {
    return readLines(root() / "windows" / "foreground.txt");
}

std::string hwndText(HWND hwnd) { return hex32(handleValue(hwnd)); }

// Accepts the text hwndText writes, and decimal as well. A value above 32 bits gives nullptr, and
// so does "0".
HWND hwndFromText(std::string_view text) {
    std::uint64_t v = 0;
    if (!parseNumber(text, &v) || v > 0xFFFFFFFFu) return nullptr;
    return handleOf(static_cast<std::uint32_t>(v));
}

}  // namespace sv::host

using namespace sv::host;
using namespace sv::host::detail;

// Walks a snapshot taken before the first callback, newest first, so windows the callback creates
// or destroys do not change this walk. A callback returning FALSE stops the walk, and EnumWindows
// then returns FALSE without setting an error.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam) {
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const auto& w : sv::host::windows())
        if (!callback(w.hwnd, lParam)) return FALSE;
    return TRUE;
}

// A null class or name matches anything, and both compare ignoring ASCII case only. Returns the
// newest match, or nullptr without setting an error.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    for (const auto& w : sv::host::windows()) {
        if (className && !sv::equalsIgnoreAsciiCase(w.className, std::u16string_view(className))) continue;
        if (windowName && !sv::equalsIgnoreAsciiCase(w.title, std::u16string_view(windowName))) continue;
        return w.hwnd;
    }
    return nullptr;
}

// On failure the buffer, when given, is emptied. On success the count copied can be shorter than
// the title when maxCount is too small.
int GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount) {
    WindowInfo w;
    if (!windowInfo(hwnd, &w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        if (buffer && maxCount > 0) buffer[0] = 0;
        return 0;
    }
    return copyOut(w.title, buffer, maxCount);
}

// Counts UTF-16 units: the buffer GetWindowTextW needs, minus the terminator.
int GetWindowTextLengthW(HWND hwnd) {
    WindowInfo w;
    if (!windowInfo(hwnd, &w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(w.title.size());
}

int GetClassNameW(HWND hwnd, LPWSTR buffer, int maxCount) {
    WindowInfo w;
    if (!windowInfo(hwnd, &w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return copyOut(w.className, buffer, maxCount);
}

// Renames any live window, whichever process owns it, and a null text sets an empty title. The
// table is rewritten under the window lock, without pruning.
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    FileLock lock(windowsLockPath());
    Table t = readTable();
    for (auto& e : t.windows) {
        if (e.hwnd != handleValue(hwnd) || !processAlive(e.owner)) continue;
        e.title = text ? sv::toUtf8(text) : std::string();
        if (!writeTable(t)) {
            SetLastError(ERROR_CANTWRITE);
            return FALSE;
        }
        return TRUE;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

// Returns the thread that registered the window, or 0 with ERROR_INVALID_WINDOW_HANDLE when the
// window is not live.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
    WindowInfo w;
    if (!windowInfo(hwnd, &w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId) *processId = w.processId;
    return w.threadId;
}

BOOL IsWindow(HWND hwnd) { return windowInfo(hwnd, nullptr) ? TRUE : FALSE; }

// Only the owning process may destroy a window; the row was already found with a live owner, so
// comparing pids is enough. The lock block ends before dropWindowHotkeys, so the hotkeys are
// dropped without the window table held.
BOOL DestroyWindow(HWND hwnd) {
    {
        FileLock lock(windowsLockPath());
        Table t = readTable();
        auto it = std::find_if(t.windows.begin(), t.windows.end(), [&](const Entry& e) {
            return e.hwnd == handleValue(hwnd) && processAlive(e.owner);
        });
        if (it == t.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (it->owner.pid != currentProcess().pid) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        t.windows.erase(it);
        // Destroying the foreground window leaves no foreground, so the next SetForegroundWindow
        // call from any process is granted.
        if (t.foreground == handleValue(hwnd)) t.foreground = 0;
        prune(t);
        if (!writeTable(t)) {
            SetLastError(ERROR_CANTWRITE);
            return FALSE;
        }
    }
    dropWindowHotkeys(hwnd);
    return TRUE;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    DWORD e = sv::host::postMessage(hwnd, msg, wParam, lParam);
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}

// Looks only at this process's in-memory queue, in arrival order. A null hwnd matches every
// message. filterMin and filterMax both 0 mean no range; otherwise the range is inclusive, so with
// 0x100 to 0x108 a message 0x200 is skipped. The first match is copied, and it is removed only
// with PM_REMOVE.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Creates the queue on first use, so messages posted from then on are collected. The locks are
    // taken g_queueMutex first, then the queue's own mutex.
    detail::ensureQueue();
    std::lock_guard lock(g_queueMutex);
    Queue* q = g_queue;
    if (!q) return FALSE;
    std::lock_guard qlock(q->mutex);
    for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
        if (hwnd && it->hwnd != hwnd) continue;
        if ((filterMin || filterMax) && (it->message < filterMin || it->message > filterMax)) continue;
        *msg = *it;
        if (removeFlags & PM_REMOVE) q->messages.erase(it);
        return TRUE;
    }
    return FALSE;
}

// Stores the target's start time, so the grant ends with that process and a later process that
// reuses the pid does not inherit it. ASFW_ANY is stored with start 0. Each call adds one more
// allowance, any process may grant one, and every call is logged to the foreground record.
BOOL AllowSetForegroundWindow(DWORD processId) {
    ProcessId target{processId, 0};
    if (processId != ASFW_ANY) {
        target.start = processStartTime(processId);
        if (target.start == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    FileLock lock(windowsLockPath());
    Table t = readTable();
    prune(t);
    t.allowed.push_back({target.pid, target.start});
    writeTable(t);
    recordForeground("allow " + (processId == ASFW_ANY ? std::string("any") : std::to_string(processId)) + " by " +
                     std::to_string(currentProcess().pid));
    return TRUE;
}

// Prunes first, so allowances and a foreground whose process has ended no longer count. A refused
// call still rewrites the table with the pruning and still logs the attempt. An allowance is
// matched by pid alone, because prune has already removed every allowance whose start time no
// longer matches.
BOOL SetForegroundWindow(HWND hwnd) {
    FileLock lock(windowsLockPath());
    Table t = readTable();
    prune(t);
    const Entry* target = findLive(t, hwnd);
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Windows lets a process take the foreground when nothing has it, when it
    // already owns it, or when the owner of the foreground let it (one use).
    ProcessId self = currentProcess();
    bool granted = t.foreground == 0;
    // The current foreground is tested by pid, so the change is granted when any window of this
    // process holds it.
    for (const auto& e : t.windows)
        if (e.hwnd == t.foreground && e.owner.pid == self.pid) granted = true;
    if (!granted) {
        auto it = std::find_if(t.allowed.begin(), t.allowed.end(),
                               [&](const Allowance& a) { return a.pid == self.pid || a.pid == ASFW_ANY; });
        // Only the first matching allowance is used up, so an ASFW_ANY grant goes to the first
        // process that relies on it.
        if (it != t.allowed.end()) {
            granted = true;
            t.allowed.erase(it);
        }
    }
    if (granted) t.foreground = handleValue(hwnd);
    writeTable(t);
    recordForeground("foreground " + hwndText(hwnd) + " by " + std::to_string(self.pid) +
                     (granted ? " granted" : " refused"));
    return granted ? TRUE : FALSE;
}

// Prunes in memory without writing back, so a foreground window whose owner ended reads as none
// here while the file still names it.
HWND GetForegroundWindow() {
    Table t = readTable();
    prune(t);
    return t.foreground ? handleOf(t.foreground) : nullptr;
}
