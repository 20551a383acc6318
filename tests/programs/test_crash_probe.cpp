// Crashes on purpose, in the way its first argument names, so the tests can see the crash
// handler's line and report: segv, write, fpe, ill, abort, throw, stack, thread.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kvl/CConsoleApplication.h"
#include "kvl/CConsoleLog.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CThread.h"

namespace {

volatile int g_zero = 0;
volatile int g_hundred = 100;
int* volatile g_null = nullptr;

volatile int g_limit = 1 << 30;

__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_limit) return frame[0];
    return Recurse(depth + 1) + frame[0];
}

class CCrashingThread : public KVL::CThread {
public:
    CCrashingThread() : CThread(false) {}
    void Run() override { *g_null = 1; }
};

// An exception that escapes a thread is a fault of the program: the crash handler reports
// it (one that escapes the program object becomes an error message and exit code instead).
class CThrowingThread : public KVL::CThread {
public:
    CThrowingThread() : CThread(false) {}
    void Run() override { KVL::ThrowFileException("KVL/CFile", 42, 2, 2); }
};

class CCrashProbe : public KVL::CConsoleApplication {
public:
    int Run() override {
        KVL::GetLogger().SetDestination(new KVL::CConsoleLog);
        const char* what = m_argc > 1 ? m_argv[1] : "";
        if (std::strcmp(what, "segv") == 0) return *g_null;
        if (std::strcmp(what, "write") == 0) *g_null = 1;
        if (std::strcmp(what, "fpe") == 0) return g_hundred / g_zero;
        if (std::strcmp(what, "ill") == 0) __builtin_trap();
        if (std::strcmp(what, "abort") == 0) std::abort();
        if (std::strcmp(what, "throw") == 0) {
            CThrowingThread thread;
            thread.Start();
            sleep(30);
        }
        if (std::strcmp(what, "stack") == 0) return Recurse(0);
        if (std::strcmp(what, "thread") == 0) {
            CCrashingThread thread;
            thread.Start();
            sleep(30);
        }
        return 3;
    }
};

CCrashProbe g_probe;

}  // namespace
