/*
 * Turns fatal signals into Windows-style unhandled exceptions and writes a plain-text crash dump.
 * The first SetUnhandledExceptionFilter call installs one SA_SIGINFO handler, run on an alternate
 * stack, for five signals and saves the actions they had before. On a crash the handler builds an
 * EXCEPTION_RECORD and CONTEXT from the siginfo and ucontext, calls the stored filter, and then
 * either returns so the instruction runs again or passes the signal to the earlier action.
 * writeMiniDump writes header lines, registers, a backtrace and the executable mappings through a
 * fixed stack buffer. crashLocalTime converts the current time using a time-zone offset cached
 * outside the handler.
 */
#include "platform/crashdump.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/time.h"

// Everything reached from the signal handler below uses stack buffers and
// system calls only: no heap, no locks, no stdio, no thread-local storage
// (its first use in a thread may allocate).

namespace sv::host {
namespace {

// These five signals get the handler. kMaxSignal sizes g_previous, which is indexed by signal
// number.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxSignal = 32;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
struct sigaction g_previous[kMaxSignal];
std::atomic<bool> g_installed{false};
std::mutex g_installMutex;
// Read by crashLocalTime, so no local-time call is needed at crash time; localtime_r is not
// async-signal-safe.
std::atomic<long> g_tzOffsetSeconds{0};
// The thread that is handling a crash (0: none), so a second crash on another
// thread waits instead of writing over the first dump.
std::atomic<long> g_crashingThread{0};

// A raw system call, so the handler touches no thread-local storage.
long gettidSafe() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

void refreshTimeZoneOffset() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm)) g_tzOffsetSeconds.store(tm.tm_gmtoff, std::memory_order_relaxed);
}

// Sets the offset at load time, before any handler exists. install refreshes it later.
[[maybe_unused]] const bool g_offsetAtLoad = (refreshTimeZoneOffset(), true);

// ---- Async-signal-safe text output ------------------------------------------------

class Out {
public:
    // Text collects in a 512-byte stack buffer and is written to fd when the buffer fills, on
    // flush and on destruction.
    explicit Out(int fd) : fd_(fd) {}
    ~Out() { flush(); }
    Out& str(const char* s) {
        while (*s) put(*s++);
        return *this;
    }
    Out& bytes(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) put(s[i]);
        return *this;
    }
    Out& dec(std::int64_t v) {
        char tmp[24];
        int n = 0;
        // Negating v + 1 first avoids overflow on INT64_MIN. For example, v = -5 gives -(-4) + 1 =
        // 5.
        std::uint64_t u = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) put('-');
        while (n) put(tmp[--n]);
        return *this;
    }
    // Always prints exactly digits hex digits with leading zeros. For example, hex(0x1F, 4) prints
    // 0x001F.
    Out& hex(std::uint64_t v, int digits) {
        str("0x");
        for (int i = digits - 1; i >= 0; --i) put("0123456789ABCDEF"[(v >> (i * 4)) & 0xF]);
        return *this;
    }
    void flush() {
        const char* p = buf_;
        while (used_ > 0) {
            ssize_t n = ::write(fd_, p, used_);
            // An interrupted write is retried. A partial write advances p and writes the rest.
            if (n < 0 && errno == EINTR) continue;
            // On a write error ok_ is cleared and the buffered text is dropped, so later output
            // still goes on.
            if (n <= 0) {
                ok_ = false;
                break;
            }
            p += n;
            used_ -= static_cast<std::size_t>(n);
        }
        used_ = 0;
    }
    bool ok() const { return ok_; }

private:
    void put(char c) {
        if (used_ == sizeof buf_) flush();
        buf_[used_++] = c;
    }
    int fd_;
    char buf_[512];
    std::size_t used_ = 0;
    bool ok_ = true;
};

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// Copies the executable mappings of /proc/self/maps: the module list.
void writeModules(Out& out) {
    // Opened with read and close only, so no stdio and no heap use.
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[1024];
    char line[512];
    std::size_t len = 0;
    bool overlong = false;
    // Keeps a line only if it was not cut and if perms[2], the character three past the first
    // space, is 'x' and the line holds a '/', which marks a file-backed executable mapping. For
    // example, "...-... r-xp ... /usr/lib/x.so" is kept.
    auto finish = [&] {
        // "start-end perms offset dev inode path"
        if (!overlong && len > 0) {
            const char* sp = static_cast<const char*>(std::memchr(line, ' ', len));
            const char* slash = static_cast<const char*>(std::memchr(line, '/', len));
            if (sp && sp + 3 < line + len && sp[3] == 'x' && slash) out.bytes(line, len).str("\n");
        }
        len = 0;
        overlong = false;
    };
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                finish();
            } else if (len < sizeof line) {
                line[len++] = chunk[i];
            } else {
                // A line longer than 512 bytes is marked and dropped whole rather than written
                // cut.
                overlong = true;
            }
        }
    }
    // Handles a last line that has no newline.
    finish();
    ::close(fd);
}

// Windows' exception code for a signal.
DWORD exceptionCode(int sig, int code) {
    switch (sig) {
        case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
        case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
        case SIGILL: return code == ILL_PRVOPC ? EXCEPTION_PRIV_INSTRUCTION : EXCEPTION_ILLEGAL_INSTRUCTION;
        case SIGABRT: return STATUS_FATAL_APP_EXIT;
        case SIGFPE:
            switch (code) {
                case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
                case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
                case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
                case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
                case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
                case FPE_FLTINV: return EXCEPTION_FLT_INVALID_OPERATION;
                // Every other SIGFPE code, integer division included, maps to integer divide by
                // zero.
                default: return EXCEPTION_INT_DIVIDE_BY_ZERO;
            }
        default: return EXCEPTION_ACCESS_VIOLATION;
    }
}

void fillRegisters(CONTEXT* ctx, void* uc) {
    // All three stay zero when there is no ucontext or on another architecture.
    ctx->Rip = ctx->Rsp = ctx->Rbp = 0;
    if (!uc) return;
#if defined(__x86_64__)
    const auto* u = static_cast<const ucontext_t*>(uc);
    ctx->Rip = static_cast<std::uint64_t>(u->uc_mcontext.gregs[REG_RIP]);
    ctx->Rsp = static_cast<std::uint64_t>(u->uc_mcontext.gregs[REG_RSP]);
    ctx->Rbp = static_cast<std::uint64_t>(u->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    const auto* u = static_cast<const ucontext_t*>(uc);
    ctx->Rip = u->uc_mcontext.pc;
    ctx->Rsp = u->uc_mcontext.sp;
    ctx->Rbp = u->uc_mcontext.regs[29];
#endif
}

// Hands the signal on to what handled it before us.
void chainToPrevious(int sig, siginfo_t* info, void* uc) {
    // The earlier action is reinstalled first, so when a fault repeats on return it reaches that
    // action directly.
    struct sigaction prev = g_previous[sig];
    ::sigaction(sig, &prev, nullptr);
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) prev.sa_sigaction(sig, info, uc);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // The system's default: the process ends with this signal. A fault would
    // come back when the instruction runs again; a raised signal would not, so
    // send it again; it waits until this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), gettidSafe(), sig);
}

void onFatalSignal(int sig, siginfo_t* info, void* uc) {
    int savedErrno = errno;
    long self = gettidSafe();
    long expected = 0;
    // Only the first thread to crash sets the mark. A repeat on the same thread means a crash
    // inside the filter and is passed straight on. Any other thread sleeps until the process ends.
    if (!g_crashingThread.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A crash inside the filter: no second dump.
            chainToPrevious(sig, info, uc);
            errno = savedErrno;
            return;
        }
        // Another thread is writing its dump; the process ends with it.
        for (;;) ::pause();
    }

    EXCEPTION_RECORD record{};
    record.ExceptionCode = exceptionCode(sig, info ? info->si_code : 0);
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    CONTEXT context{};
    fillRegisters(&context, uc);
    context.Signal = sig;
    context.SignalCode = info ? info->si_code : 0;
    context.SignalInfo = info;
    context.SignalContext = uc;
    record.ExceptionAddress = reinterpret_cast<void*>(static_cast<std::uintptr_t>(context.Rip));
    // Only a fault the kernel reports carries an address; a raised signal does not.
    if ((sig == SIGSEGV || sig == SIGBUS) && info && info->si_code > 0) {
        std::uintptr_t access = 0;
#if defined(__x86_64__)
        // The page-fault error code: bit 1 write, bit 4 instruction fetch.
        if (uc) {
            auto err = static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs[REG_ERR];
            // Execute maps to 8 and write to 1, with read as 0. writeMiniDump decodes these same
            // values.
            access = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
        }
#endif
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = access;
        record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
    }
    EXCEPTION_POINTERS pointers{&record, &context};

    LONG verdict = EXCEPTION_CONTINUE_SEARCH;
    // With no filter set, the verdict stays CONTINUE_SEARCH and the signal goes to the earlier
    // action.
    if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load(std::memory_order_acquire)) verdict = filter(&pointers);
    if (verdict == EXCEPTION_CONTINUE_EXECUTION) {
        // Clearing the mark lets a later crash produce a dump. Returning reruns the instruction.
        g_crashingThread.store(0);
    } else {
        // Still marked as crashing: should the previous handler end the
        // process with another fatal signal (a sanitizer aborts), that one goes
        // straight on without a second dump.
        chainToPrevious(sig, info, uc);
    }
    // The handler restores errno so the interrupted code does not see a value changed by its
    // system calls.
    errno = savedErrno;
}

bool ensureAltStack() {
    constexpr std::size_t kSize = 256 * 1024;
    stack_t current{};
    // An existing alternate stack of at least 256 KiB is kept. A smaller or disabled one is
    // replaced.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kSize)
        return true;
    void* mem = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = kSize;
    if (::sigaltstack(&st, nullptr) != 0) {
        ::munmap(mem, kSize);
        return false;
    }
    return true;  // kept for the thread's life
}

// Runs once, under the mutex. It sets up the alternate stack only for the calling thread; other
// threads need prepareCrashStackForThisThread.
void install() {
    std::lock_guard lock(g_installMutex);
    if (g_installed.load()) return;
    // The first backtrace() loads the unwinder (and allocates); do that now,
    // not in the handler.
    void* frames[4];
    ::backtrace(frames, 4);
    refreshTimeZoneOffset();
    ensureAltStack();
    for (int sig : kSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = &onFatalSignal;
        // SA_ONSTACK lets the handler run even when the crash is a stack overflow, provided the
        // thread has an alternate stack.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &g_previous[sig]);
    }
    g_installed.store(true);
}

// UTF-16 to UTF-8 with '\' turned into '/', into a fixed buffer.
bool narrowPath(LPCWSTR path, char* out, std::size_t cap) {
    std::size_t n = 0;
    auto put = [&](unsigned c) {
        // One byte is always kept for the terminator. A path that does not fit returns false
        // instead of being cut.
        if (n + 1 >= cap) return false;
        out[n++] = static_cast<char>(c);
        return true;
    };
    for (const char16_t* p = path; *p; ++p) {
        std::uint32_t c = *p;
        // A surrogate pair becomes one code point. For example, D83D DE00 becomes 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(p[1]) - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone surrogate becomes U+FFFD.
            c = 0xFFFD;
        }
        if (c == '\\') c = '/';
        bool ok = c < 0x80    ? put(c)
                  : c < 0x800 ? put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F))
                  : c < 0x10000
                      ? put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F))
                      : put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) && put(0x80 | ((c >> 6) & 0x3F)) &&
                            put(0x80 | (c & 0x3F));
        if (!ok) return false;
    }
    out[n] = 0;
    // An empty path also fails.
    return n > 0;
}

}  // namespace

bool writeMiniDump(LPCWSTR path, MINIDUMP_TYPE type, const MINIDUMP_EXCEPTION_INFORMATION* exception) noexcept {
    if (!path) return false;
    char file[4096];
    if (!narrowPath(path, file, sizeof file)) return false;
    // O_TRUNC replaces an older dump at the same path. Mode 0600 limits the file to its owner.
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok;
    {
        Out out(fd);
        out.str("SONVARI-HOST-DUMP 1\n");
        out.str("type ").hex(type, 8).str("\n");
        out.str("process ").dec(::getpid()).str("\n");
        // Uses the given thread id when it is nonzero, otherwise the calling thread's id.
        out.str("thread ").dec(exception && exception->ThreadId ? exception->ThreadId : gettidSafe()).str("\n");
        const EXCEPTION_POINTERS* ep = exception ? exception->ExceptionPointers : nullptr;
        if (ep && ep->ExceptionRecord) {
            const EXCEPTION_RECORD& r = *ep->ExceptionRecord;
            out.str("exception ").hex(r.ExceptionCode, 8).str("\n");
            out.str("exception-address ").hex(reinterpret_cast<std::uintptr_t>(r.ExceptionAddress), 16).str("\n");
            if (r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || r.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
                // Decodes the access codes that onFatalSignal stores: 1 is write, 8 is execute,
                // anything else is read.
                const char* kind = r.ExceptionInformation[0] == 1 ? "write" : r.ExceptionInformation[0] == 8 ? "execute" : "read";
                out.str("access ").str(kind).str(" ").hex(r.ExceptionInformation[1], 16).str("\n");
            }
        }
        if (ep && ep->ContextRecord) {
            const CONTEXT& c = *ep->ContextRecord;
            out.str("signal ").dec(c.Signal).str(" ").str(signalName(c.Signal)).str(" code ").dec(c.SignalCode).str("\n");
            out.str("rip ").hex(c.Rip, 16).str(" rsp ").hex(c.Rsp, 16).str(" rbp ").hex(c.Rbp, 16).str("\n");
        }
        out.str("backtrace\n");
        // backtrace_symbols_fd writes straight to fd, so buffered text must go out first to keep
        // the order.
        out.flush();
        void* frames[64];
        int n = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, n, fd);
        out.str("modules\n");
        writeModules(out);
        out.str("end\n");
        out.flush();
        // Any failed write during the dump makes the result false.
        ok = out.ok();
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

void crashLocalTime(SYSTEMTIME* out) noexcept {
    if (!out) return;
    // Host wall-clock time in 100-ns units since 1601, shifted to local time.
    std::int64_t ft = nowFileTime();
    // The constant is the number of milliseconds from 1601 to 1970, so ms counts local
    // milliseconds since 1970-01-01.
    std::int64_t ms = ft / 10000 - 11644473600000LL + g_tzOffsetSeconds.load(std::memory_order_relaxed) * 1000;
    // Floor division, so times before 1970 land on the right day. For example, ms = -1 gives days
    // = -1 and msOfDay = 86399999.
    std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    std::int64_t msOfDay = ms - days * 86400000;
    // Civil date from days since 1970-01-01.
    std::int64_t z = days + 719468;
    // Counts in 400-year eras of 146097 days, with each year starting in March so the leap day is
    // the last day of a year. mp 0..9 are March to December and 10..11 are January and February,
    // hence the +3 or -9 and the year bump for m <= 2.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    out->wYear = static_cast<WORD>(y);
    out->wMonth = static_cast<WORD>(m);
    out->wDay = static_cast<WORD>(d);
    // C++ % keeps the sign of days, and +11 keeps the sum positive. For example, days = 0 gives 11
    // % 7 = 4 (Thursday, with Sunday as 0), and days = -1 gives (-1 + 11) % 7 = 3.
    out->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    out->wHour = static_cast<WORD>(msOfDay / 3600000);
    out->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
    out->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    out->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
}

bool prepareCrashStackForThisThread() { return ensureAltStack(); }

}  // namespace sv::host

// The first call installs the signal handlers. Every call swaps the filter atomically and returns
// the one it replaced.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    sv::host::install();
    return sv::host::g_filter.exchange(filter, std::memory_order_acq_rel);
}
