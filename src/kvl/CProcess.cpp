// Command-line lookups, the executable's folder and the library's entry sequence.
#include "kvl/CProcess.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <strings.h>
#include <unistd.h>

#include "kvl/CConsoleApplication.h"
#include "kvl/CException.h"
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

int CProcess::FindOption(const char* name) const {
    if (name == nullptr || m_argv == nullptr) return -1;
    for (int i = 1; i < m_argc; ++i)
        if (m_argv[i] && strcasecmp(m_argv[i], name) == 0) return i;
    return -1;
}

const char* CProcess::GetOption(const char* name) const {
    int i = FindOption(name);
    return i >= 0 && i + 1 < m_argc ? m_argv[i + 1] : nullptr;
}

int CProcess::GetOptionInt(const char* name, int def) const {
    const char* value = GetOption(name);
    return value ? std::atoi(value) : def;
}

bool CProcess::HasOption(const char* name) const { return FindOption(name) >= 0; }

int RunProgram(int argc, char** argv, char** envp) {
    InstallCrashHandler();
    // Peers that close a pipe or socket early give EPIPE, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    // An exception that escapes the program object is not caught here: it ends in the
    // crash handler with the exception's text in the report.
    if (CService* service = CService::FindInstance()) {
        service->SetCommandLine(argc, argv, envp);
        service->Init();
        return service->Main();
    }
    if (CConsoleApplication* application = CConsoleApplication::GetInstance()) {
        application->SetCommandLine(argc, argv, envp);
        application->Init();
        return application->Run();
    }
    std::fputs("neither an instance of KVL::CService nor of KVL::CConsoleApplication found, cannot call Run\n",
               stderr);
    return -1;
}

}  // namespace KVL
