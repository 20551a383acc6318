// Command-line lookups, the executable's folder and the library's entry sequence.
#include "kvl/CProcess.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <exception>
#include <strings.h>
#include <unistd.h>

#include "kvl/CConsoleApplication.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"
#include "kvl/CService.h"
#include "kvl/CrashHandler.h"

namespace KVL {

void CProcess::Init() {
    char path[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    // A path that does not fit is treated like a failed allocation, as before.
    if (n <= 0 || n >= PATH_MAX) ThrowOutOfMemoryException("KVL/CProcess", __LINE__);
    path[n] = 0;
    m_strModulePath = path;
    int slash = -1;
    for (int i = 0; i < n; ++i)
        if (path[i] == '/') slash = i;
    if (slash >= 0) {
        m_strModuleFolder = CSimpleString(path, static_cast<unsigned>(slash));
        m_bModuleFolder = true;
    }
}

CSimpleString GetExecutableFolder() {
    char path[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX) return CSimpleString();
    int slash = -1;
    for (int i = 0; i < n; ++i)
        if (path[i] == '/') slash = i;
    return slash <= 0 ? CSimpleString("/") : CSimpleString(path, static_cast<unsigned>(slash));
}

int FindArgument(int argc, char* const* argv, const char* name) {
    if (name == nullptr || argv == nullptr) return -1;
    for (int i = 1; i < argc; ++i)
        if (argv[i] && strcasecmp(argv[i], name) == 0) return i;
    return -1;
}

int CProcess::FindOption(const char* name) const { return FindArgument(m_argc, m_argv, name); }

bool CProcess::ReadCommandLine(const CCommandLineSpec& spec, bool report) {
    if (m_commandLine.Read(m_argc, m_argv, spec)) return true;
    if (report)
        std::fprintf(stderr, "error: %s%s\n", m_commandLine.GetError().c_str(), spec.help ? ", use -? for help" : "");
    return false;
}

const char* CProcess::GetOption(const char* name) const {
    if (m_commandLine.IsRead()) return m_commandLine.Value(name);
    int i = FindOption(name);
    return i >= 0 && i + 1 < m_argc ? m_argv[i + 1] : nullptr;
}

bool ParseNumber(const char* text, long long low, long long high, long long& value) {
    if (text == nullptr) return false;
    bool negative = *text == '-' && low < 0;
    const char* p = negative ? text + 1 : text;
    if (*p == 0) return false;
    // Summed away from zero on the side of the sign, stopped before it passes the range,
    // so that no digit string wraps.
    unsigned long long limit =
        negative ? 0ULL - static_cast<unsigned long long>(low) : static_cast<unsigned long long>(high < 0 ? 0 : high);
    unsigned long long sum = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (digit > limit || sum > (limit - digit) / 10) return false;
        sum = sum * 10 + digit;
    }
    long long number = negative ? static_cast<long long>(0ULL - sum) : static_cast<long long>(sum);
    if (number < low || number > high) return false;
    value = number;
    return true;
}

bool CProcess::GetNumberOption(const char* name, long long low, long long high, long long def,
                               long long& value) const {
    if (!HasOption(name)) {
        value = def;
        return true;
    }
    const char* text = GetOption(name);
    if (text == nullptr) {
        std::fprintf(stderr, "error: %s needs a value after it, use -? for help\n", name);
        return false;
    }
    if (ParseNumber(text, low, high, value)) return true;
    std::fprintf(stderr, "error: %s needs a whole number from %lld to %lld, not \"%s\", use -? for help\n", name, low,
                 high, text);
    return false;
}

bool CProcess::GetNumberOption(const char* name, int low, int high, int def, int& value) const {
    long long number = 0;
    if (!GetNumberOption(name, static_cast<long long>(low), static_cast<long long>(high), static_cast<long long>(def),
                         number))
        return false;
    value = static_cast<int>(number);
    return true;
}

bool CProcess::HasOption(const char* name) const {
    return m_commandLine.IsRead() ? m_commandLine.Has(name) : FindOption(name) >= 0;
}

CSimpleString CProcess::TakeSecretArgument(int index) {
    if (m_argv == nullptr || index <= 0 || index >= m_argc || m_argv[index] == nullptr) return CSimpleString();
    CSimpleString value(m_argv[index]);
    HideArgument(m_argc, m_argv, index);
    return value;
}

bool CProcess::TakeSecretOption(const char* name, CSimpleString& value) {
    if (m_commandLine.IsRead()) {
        std::vector<int> values = m_commandLine.ValueIndices(name);
        if (values.empty()) return false;
        value = CSimpleString(m_argv[values.front()]);
        for (int index : values) HideArgument(m_argc, m_argv, index);
        return true;
    }
    int i = FindOption(name);
    if (i < 0 || i + 1 >= m_argc) return false;
    value = TakeSecretArgument(i + 1);
    return true;
}

namespace {
// The area the kernel shows as the command line: the argument strings as the program
// was started with them, one after the other.
char** g_ppArgumentVector = nullptr;  // the vector whose strings lay there
char* g_pArgumentArea = nullptr;
std::size_t g_nArgumentArea = 0;

// Finds the area and moves the strings to the heap; false when they do not lie one after
// the other (then only the secret itself can be overwritten).
bool TakeArgumentArea(int argc, char** argv) {
    if (g_pArgumentArea != nullptr) return argv == g_ppArgumentVector;
    char* next = argv[0];
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr || argv[i] != next) return false;
        next += std::strlen(argv[i]) + 1;
    }
    g_ppArgumentVector = argv;
    g_pArgumentArea = argv[0];
    g_nArgumentArea = static_cast<std::size_t>(next - argv[0]);
    // For the life of the process, as the originals were.
    for (int i = 0; i < argc; ++i) argv[i] = strdup(argv[i]);
    return true;
}
}  // namespace

void HideArgument(int argc, char** argv, int index) {
    if (argv == nullptr || index <= 0 || index >= argc || argv[index] == nullptr || *argv[index] == 0) return;
    if (!TakeArgumentArea(argc, argv)) {
        explicit_bzero(argv[index], std::strlen(argv[index]));
        argv[index][0] = 'x';
        return;
    }
    explicit_bzero(argv[index], std::strlen(argv[index]));
    argv[index][0] = 'x';
    std::string shown;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) shown += ' ';
        shown += argv[i] ? argv[i] : "";
    }
    // One text and a NUL within the area; its last byte not NUL, so the kernel shows the
    // text alone (as for setproctitle) and not the zeros a shorter text leaves behind.
    if (g_nArgumentArea < 3) return;
    if (shown.size() > g_nArgumentArea - 2) shown.resize(g_nArgumentArea - 2);
    explicit_bzero(g_pArgumentArea, g_nArgumentArea);
    std::memcpy(g_pArgumentArea, shown.data(), shown.size());
    g_pArgumentArea[g_nArgumentArea - 1] = ' ';
}

int RunProgram(int argc, char** argv, char** envp) {
    InstallCrashHandler();
    // Peers that close a pipe or socket early give EPIPE, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    // No program ends by an exception: what escapes the program object (a lock file or
    // folder that cannot be used, a file that cannot be read) is a clear error and the
    // program's failure code. The crash handler stays for crashes.
    CProcess* program = nullptr;
    try {
        if (CService* service = CService::FindInstance()) {
            program = service;
            service->SetCommandLine(argc, argv, envp);
            service->Init();
            return service->Main();
        }
        // A console program has no signal thread: the signals held since the start act
        // as usual from here on.
        UnblockControlSignals();
        if (CConsoleApplication* application = CConsoleApplication::GetInstance()) {
            program = application;
            application->SetCommandLine(argc, argv, envp);
            application->Init();
            return application->Run();
        }
    } catch (const CException& e) {
        char text[1024];
        e.Format(text, sizeof text);
        std::fprintf(stderr, "error: %s\n", text);
        // A lock file that cannot be used was logged with its path where it was found.
        if (dynamic_cast<const CLockFileException*>(&e) == nullptr) GetLogger().Error("%s", text);
        return program ? program->GetFailureExitCode() : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        GetLogger().Error("%s", e.what());
        return program ? program->GetFailureExitCode() : 1;
    }
    std::fputs("neither an instance of KVL::CService nor of KVL::CConsoleApplication found, cannot call Run\n",
               stderr);
    return -1;
}

}  // namespace KVL
