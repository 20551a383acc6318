// The crash handler: one crash line on standard error and in the log, a text crash report
// next to the executable, then the signal's default action (core dump where enabled).
// Runs on an alternate stack and uses only calls that are safe in a signal handler, apart
// from the logger, whose line is worth the small risk.
#include "kvl/CrashHandler.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <vector>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace KVL {

namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
const std::size_t kAltStackSize = 128 * 1024;
// A fault this close below (or just above) the lowest stack address is a stack overflow.
const std::uintptr_t kGuardReach = 256 * 1024;

char g_szExecutable[4096];
std::atomic<bool> g_bUncaughtException{false};
char g_szExceptionText[1024];
std::atomic<long> g_nCrashingThread{0};

thread_local std::uintptr_t t_stackLow = 0;

void WriteAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void WriteText(int fd, const char* text) { WriteAll(fd, text, std::strlen(text)); }

// Writes text to standard error (with a line end) and logs it at error severity.
void Report(const char* text) {
    WriteText(STDERR_FILENO, text);
    WriteText(STDERR_FILENO, "\n");
    GetLogger().Write(LOG_LEVEL_ERROR, text);
}

const char* SignalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// The line's name for a crash; null when the crash has none (the "UNKNOWN" form).
const char* CrashName(const CCrashInfo& info) {
    switch (info.nSignal) {
    case SIGSEGV:
        return info.bStackOverflow ? "EXCEPTION_STACK_OVERFLOW" : "EXCEPTION_ACCESS_VIOLATION";
    case SIGBUS:
        return info.nCode == BUS_ADRALN ? "EXCEPTION_DATATYPE_MISALIGNMENT" : "EXCEPTION_IN_PAGE_ERROR";
    case SIGFPE:
        switch (info.nCode) {
        case FPE_INTDIV: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case FPE_INTOVF: return "EXCEPTION_INT_OVERFLOW";
        case FPE_FLTDIV: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
        case FPE_FLTOVF: return "EXCEPTION_FLT_OVERFLOW";
        case FPE_FLTUND: return "EXCEPTION_FLT_UNDERFLOW";
        case FPE_FLTRES: return "EXCEPTION_FLT_INEXACT_RESULT";
        case FPE_FLTINV: return "EXCEPTION_FLT_INVALID_OPERATION";
        case FPE_FLTSUB: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
        default: return nullptr;
        }
    case SIGILL:
        return (info.nCode == ILL_PRVOPC || info.nCode == ILL_PRVREG) ? "EXCEPTION_PRIV_INSTRUCTION"
                                                                       : "EXCEPTION_ILLEGAL_INSTRUCTION";
    case SIGABRT:
        return info.bUncaughtException ? "UNHANDLED_CPP_EXCEPTION" : nullptr;
    default:
        return nullptr;
    }
}

void FillFromContext(CCrashInfo& info, const siginfo_t* si, void* context) {
    info.nSignal = si->si_signo;
    info.nCode = si->si_code;
    info.pAccess = si->si_addr;
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    if (uc) {
        info.pAddress = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
        // Bit 1 of the page-fault error code: the access was a write.
        info.bWrite = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    }
#elif defined(__aarch64__)
    if (uc) info.pAddress = reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
    (void)uc;
#endif
    if (info.nSignal == SIGSEGV && t_stackLow != 0) {
        auto access = reinterpret_cast<std::uintptr_t>(si->si_addr);
        info.bStackOverflow = access + kGuardReach >= t_stackLow && access < t_stackLow + kGuardReach;
    }
    info.bUncaughtException = info.nSignal == SIGABRT && g_bUncaughtException.load();
    info.nThreadId = static_cast<unsigned>(gettid());
}

void CopyFile(int to, const char* path) {
    int from = open(path, O_RDONLY | O_CLOEXEC);
    if (from < 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(from, buffer, sizeof(buffer))) > 0) WriteAll(to, buffer, static_cast<std::size_t>(n));
    close(from);
}

// The report holds what a core file would show anyway: the crash, the call stack and the
// memory map needed to read it; no memory contents.
bool WriteReportBody(int fd, const CCrashInfo& info, const char* line, long long now) {
    char text[512];
    WriteText(fd, "Crash report of ");
    WriteText(fd, g_szExecutable);
    std::snprintf(text, sizeof(text), "\nProcess: %d\nThread: %u\nTime: %lld\n", static_cast<int>(getpid()),
                  info.nThreadId, now);
    WriteText(fd, text);
    std::snprintf(text, sizeof(text), "Signal: %d (%s), code %d\n", info.nSignal, SignalName(info.nSignal),
                  info.nCode);
    WriteText(fd, text);
    WriteText(fd, line);
    WriteText(fd, "\n");
    if (info.bUncaughtException && g_szExceptionText[0]) {
        WriteText(fd, "Exception: ");
        WriteText(fd, g_szExceptionText);
        WriteText(fd, "\n");
    }
    WriteText(fd, "\nCall stack:\n");
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    WriteText(fd, "\nMemory map:\n");
    CopyFile(fd, "/proc/self/maps");
    return fsync(fd) == 0;
}

void WriteCrashReport(const CCrashInfo& info, const char* line) {
    long long now = static_cast<long long>(time(nullptr));
    char path[sizeof(g_szExecutable) + 32];
    std::snprintf(path, sizeof(path), "%s.%lld.dmp", g_szExecutable, now);
    char text[sizeof(path) + 256];
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        int err = errno;
        if (fd >= 0) {
            close(fd);
            unlink(path);
        }
        std::snprintf(text, sizeof(text),
                      "Creating crash report \"%s\" failed (0x%08X), please send this logfile to the support "
                      "when reporting this problem.",
                      path, static_cast<unsigned>(ErrnoToSystemError(err)));
        Report(text);
        return;
    }
    bool ok = WriteReportBody(fd, info, line, now);
    int err = errno;
    close(fd);
    if (ok) {
        std::snprintf(text, sizeof(text),
                      "Created crash report \"%s\", please send the crash report and this logfile to the "
                      "support when reporting this problem.",
                      path);
    } else {
        unlink(path);
        std::snprintf(text, sizeof(text),
                      "Creating crash report \"%s\" failed (0x%08X), please send this logfile to the support "
                      "when reporting this problem.",
                      path, static_cast<unsigned>(ErrnoToSystemError(err)));
    }
    Report(text);
}

// An exception nobody caught: remember its text for the report, then abort into the handler.
[[noreturn]] void OnTerminate() {
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const CException& e) {
            e.Format(g_szExceptionText, sizeof(g_szExceptionText));
        } catch (const std::exception& e) {
            std::snprintf(g_szExceptionText, sizeof(g_szExceptionText), "%s", e.what());
        } catch (...) {
            std::snprintf(g_szExceptionText, sizeof(g_szExceptionText), "an exception of unknown type");
        }
        g_bUncaughtException = true;
    }
    std::abort();
}

// Alternate stacks of ended threads, kept for the next threads: a server starts a thread
// per connection, and mapping and unmapping a stack for each one costs more than the
// session's own work. Untouched pages of a kept stack cost no memory.
struct CAltStackPool {
    std::mutex lock;
    std::vector<void*> free;
};
const std::size_t kKeptAltStacks = 1024;

// Never destroyed: a thread may still end while the process exits.
CAltStackPool& AltStackPool() {
    static CAltStackPool* pool = new CAltStackPool;
    return *pool;
}

void* TakeAltStack() {
    CAltStackPool& pool = AltStackPool();
    {
        std::lock_guard<std::mutex> lock(pool.lock);
        if (!pool.free.empty()) {
            void* stack = pool.free.back();
            pool.free.pop_back();
            return stack;
        }
    }
    void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return stack == MAP_FAILED ? nullptr : stack;
}

void ReturnAltStack(void* stack) {
    CAltStackPool& pool = AltStackPool();
    {
        std::lock_guard<std::mutex> lock(pool.lock);
        if (pool.free.size() < kKeptAltStacks) {
            try {
                pool.free.push_back(stack);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    munmap(stack, kAltStackSize);
}

void RememberStackBounds() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) t_stackLow = reinterpret_cast<std::uintptr_t>(address);
    pthread_attr_destroy(&attr);
}

}  // namespace

std::size_t FormatCrashLine(char* out, std::size_t size, const CCrashInfo& info) {
    const char* name = CrashName(info);
    // An uncaught exception cannot be continued; the faults could be (the report file
    // holds the signal's own code).
    unsigned flags = info.bUncaughtException ? 1u : 0u;
    int n;
    if (name == nullptr) {
        n = std::snprintf(out, size, "UNKNOWN EXCEPTION: Code=0x%08X Thread=0x%04X Flags=%u Addr=%p",
                          static_cast<unsigned>(info.nSignal), info.nThreadId, flags, info.pAddress);
    } else if (info.nSignal == SIGSEGV && !info.bStackOverflow) {
        n = std::snprintf(out, size, "%s: Thread=0x%04X Flags=%u Addr=%p Write=%zu AccessAddr=%p", name,
                          info.nThreadId, flags, info.pAddress, static_cast<std::size_t>(info.bWrite), info.pAccess);
    } else if (info.nSignal == SIGBUS && info.nCode != BUS_ADRALN) {
        n = std::snprintf(out, size, "%s: Thread=0x%04X Flags=%u Addr=%p Write=%zu AccessAddr=%p NTSTATUS=%zu", name,
                          info.nThreadId, flags, info.pAddress, static_cast<std::size_t>(info.bWrite), info.pAccess,
                          static_cast<std::size_t>(info.nCode));
    } else {
        n = std::snprintf(out, size, "%s: Thread=0x%04X Flags=%u Addr=%p", name, info.nThreadId, flags,
                          info.pAddress);
    }
    if (n < 0) n = 0;
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

void CrashFilter(int signal, siginfo_t* si, void* context) {
    long self = static_cast<long>(gettid());
    long expected = 0;
    if (!g_nCrashingThread.compare_exchange_strong(expected, self)) {
        // Another thread is writing its report: wait for it to end the process. A crash
        // inside this handler on the same thread ends the process at once.
        if (expected != self) {
            for (;;) pause();
        }
        std::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    int savedErrno = errno;
    CCrashInfo info;
    FillFromContext(info, si, context);
    char line[256];
    FormatCrashLine(line, sizeof(line), info);
    Report(line);
    WriteCrashReport(info, line);
    errno = savedErrno;
    // Die of the signal itself: it stays pending while the handler runs and takes its
    // default action on return; a fault would also recur at the same instruction.
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void InstallCrashHandler() {
    ssize_t n = readlink("/proc/self/exe", g_szExecutable, sizeof(g_szExecutable) - 1);
    g_szExecutable[n > 0 ? n : 0] = 0;
    // The first backtrace loads the unwinder; do it now rather than inside the handler.
    void* frame[1];
    backtrace(frame, 1);
    static CCrashStack mainStack;
    std::set_terminate(OnTerminate);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = CrashFilter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

CCrashStack::CCrashStack() : m_pStack(nullptr), m_nSize(kAltStackSize) {
    RememberStackBounds();
    void* stack = TakeAltStack();
    if (stack == nullptr) return;
    stack_t ss;
    ss.ss_sp = stack;
    ss.ss_size = m_nSize;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        ReturnAltStack(stack);
        return;
    }
    m_pStack = stack;
}

CCrashStack::~CCrashStack() {
    if (m_pStack == nullptr) return;
    stack_t ss;
    std::memset(&ss, 0, sizeof(ss));
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    ReturnAltStack(m_pStack);
}

}  // namespace KVL
