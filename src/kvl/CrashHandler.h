// The crash handler: on SEGV, BUS, FPE, ILL and ABRT (and an uncaught exception) it logs one
// crash line, writes a text crash report "<program>.<seconds>.dmp" (mode 0600) next to the
// executable, and lets the process die with the signal's default action.
#pragma once
#include <csignal>
#include <cstddef>

namespace KVL {

// Installs the handler for the process and the alternate stack of the calling thread.
// The library's entry point calls it first; programs with their own main call it first.
void InstallCrashHandler();

// The signal handler itself (installed by InstallCrashHandler).
void CrashFilter(int signal, siginfo_t* info, void* context);

// What the handler learnt about one crash.
struct CCrashInfo {
    int nSignal = 0;
    int nCode = 0;                     // the signal's si_code
    const void* pAddress = nullptr;    // the faulting instruction
    const void* pAccess = nullptr;     // the memory address of a fault
    bool bWrite = false;               // the faulting access was a write
    bool bStackOverflow = false;       // the access hit the guard below the thread's stack
    bool bUncaughtException = false;   // std::terminate after an exception nobody caught
    unsigned nThreadId = 0;
};

// Formats the crash line into out (always terminated); returns its length.
std::size_t FormatCrashLine(char* out, std::size_t size, const CCrashInfo& info);

// An alternate signal stack for the calling thread, so that a stack overflow can still be
// reported; every thread of the class library holds one while it runs.
class CCrashStack {
public:
    CCrashStack();
    ~CCrashStack();
    CCrashStack(const CCrashStack&) = delete;
    CCrashStack& operator=(const CCrashStack&) = delete;

private:
    void* m_pStack;
    std::size_t m_nSize;
};

}  // namespace KVL
