// The service host on Linux: systemd units for -install/-uninstall, the service's state
// handed to systemd through its notify socket, and signals taken on one thread (sigwait)
// and turned into control calls.
#include "kvl/CService.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CrashHandler.h"

namespace KVL {

namespace {

const char* const kFile = "KVL/CService";
const char* const kSystemUnitFolder = "/etc/systemd/system";
CService* g_pService = nullptr;

void ControlSignals(sigset_t& set) {
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
}

// A unit name of our own making: letters, digits and "_.@:-", not starting with "." or "-".
bool IsValidUnitName(const char* name) {
    if (name == nullptr || *name == 0 || *name == '.' || *name == '-' || std::strlen(name) > 200) return false;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '@' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool HasControlBytes(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

// Text for a unit file value: "%" and "$" stand for themselves, not for specifiers or
// variables.
CSimpleString UnitText(const char* text) {
    CSimpleString out;
    for (const char* p = text; *p; ++p) {
        if (*p == '%') out += "%%";
        else if (*p == '$') out += "$$";
        else out += *p;
    }
    return out;
}

// One word of a command line in a unit, quoted when it needs to be.
CSimpleString UnitWord(const char* word) {
    bool quote = *word == 0;
    for (const char* p = word; *p; ++p)
        if (*p == ' ' || *p == '\t' || *p == '"' || *p == '\'' || *p == '\\' || *p == ';') quote = true;
    if (!quote) return UnitText(word);
    CSimpleString out = "\"";
    for (const char* p = word; *p; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        if (*p == '%') out += "%%";
        else if (*p == '$') out += "$$";
        else out += *p;
    }
    out += '"';
    return out;
}

bool WriteAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

sigset_t g_startMask;
bool g_bStartMaskSaved = false;

}  // namespace

void BlockControlSignals() {
    sigset_t set;
    ControlSignals(set);
    g_bStartMaskSaved = pthread_sigmask(SIG_BLOCK, &set, &g_startMask) == 0;
}

void UnblockControlSignals() {
    if (!g_bStartMaskSaved) return;
    g_bStartMaskSaved = false;
    pthread_sigmask(SIG_SETMASK, &g_startMask, nullptr);
}

CService::CService(const char* displayName, const char* serviceName, const char* dependencies)
    : m_pszDisplayName(displayName ? displayName : ""),
      m_pszServiceName(serviceName ? serviceName : ""),
      m_pszDependencies(dependencies) {
    g_pService = this;
}

CService::~CService() {
    if (g_pService == this) g_pService = nullptr;
}

CService* CService::GetInstance() {
    if (g_pService == nullptr) ThrowNullPointerException(kFile, __LINE__);
    return g_pService;
}

CService* CService::FindInstance() { return g_pService; }

int CService::Run() {
    while (m_evRunning.Wait(0)) usleep(100 * 1000);
    return 0;
}

const char* CService::GetConfigFileOption(const char* defaultName) const {
    const char* name = GetOption("-c");
    return name ? name : defaultName;
}

rlim_t CService::RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

CSimpleString CService::GetUnitFolder() {
    const char* folder = std::getenv("MAILUNITDIR");
    return CSimpleString(folder && *folder ? folder : kSystemUnitFolder);
}

CSimpleString CService::UnitPath(const char* serviceName) const {
    CSimpleString name(serviceName);
    name.MakeLower();
    return GetUnitFolder() + "/" + name + ".service";
}

int CService::Main() {
    if (m_argc >= 2 && m_argv[1] != nullptr) {
        const char* command = m_argv[1];
        if (strcasecmp(command, "-install") == 0) {
            if (m_argc == 2) return Install(nullptr, nullptr, nullptr);
            if (m_argc == 5) return Install(m_argv[2], m_argv[3], m_argv[4]);
            // A partial name would install the default service where another was meant.
            std::fprintf(stderr, "Unable to install %s. Give <shortname> <displayname> <params> together, or none.\n",
                         m_pszDisplayName);
            return 1;
        }
        if (strcasecmp(command, "-uninstall") == 0) {
            if (m_argc <= 3) return m_argc == 3 ? Remove(m_argv[2]) : Remove(nullptr);
            return RefuseSwitches("-uninstall takes one service name at most");
        }
        if (strcasecmp(command, "-?") == 0 || strcmp(command, "-h") == 0 || strcmp(command, "--help") == 0) {
            PrintUsage();
            return 0;
        }
    }
    m_switches = SwitchTable();
    if (!ReadCommandLine(m_switches, false)) {
        const CCommandLine& read = GetCommandLine();
        CCommandLine::EFault fault = read.GetFault();
        if (fault == CCommandLine::EFault::unknownOption || fault == CCommandLine::EFault::strayWord)
            return RefuseSwitches(("unknown switch \"" + read.GetFaultWord() + "\"").c_str());
        return RefuseSwitches(read.GetError().c_str());
    }
    m_bDebug = HasOption("-debug");
    // Without -debug the program runs in the foreground the way systemd starts it.
    return RunService();
}

CCommandLineSpec CService::SwitchTable() const {
    // What may stand: -debug and "-c <file>"; anything else is a slip that must not start
    // a service silently.
    CCommandLineSpec spec{
        .program = GetProgramName(),
        .places = {},
        .options = {{"-debug"}, {"-c", EOptionValue::required}},
        .rules = {},
        .help = false,
    };
    std::vector<COptionSpec> own = GetOwnSwitches();
    spec.options.insert(spec.options.end(), own.begin(), own.end());
    return spec;
}

bool CService::AreRunSwitches(const char* parameters, std::string& error) const {
    std::vector<std::string> words = SplitCommandLine(parameters ? parameters : "");
    std::vector<char*> argv;
    std::string program = GetProgramName();
    argv.push_back(program.data());
    for (std::string& word : words) argv.push_back(word.data());
    CCommandLineSpec spec = SwitchTable();
    CCommandLine read;
    if (read.Read(static_cast<int>(argv.size()), argv.data(), spec)) return true;
    error = read.GetError();
    return false;
}

int CService::RefuseSwitches(const char* why) {
    std::fprintf(stderr, "%s: %s\n\n", GetProgramName(), why);
    PrintUsage();
    return 2;
}

const char* CService::GetProgramName() const {
    const char* path = m_argc > 0 && m_argv[0] != nullptr ? m_argv[0] : m_pszServiceName;
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int CService::RunService() {
    if (!StartSignalThread()) return 1;
    ReportStatus(SERVICE_START_PENDING, 1000);
    m_bPending = true;
    bool started = OnInit();
    if (!started) {
        // A failed start-up is a failure of the program, never reported as success.
        ReportStatus(SERVICE_STOPPED);
        StopSignalThread();
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mxControl);
        if (!m_bStopBegun) m_evRunning.Set();
        ReportStatus(SERVICE_RUNNING);
        m_bPending = false;
        // A stop or reload signal that came during start-up is carried out now rather than
        // lost, before any control that comes next; a stop makes a reload pointless.
        if (m_bStopDeferred) ControlLocked(SERVICE_CONTROL_STOP);
        else if (m_bReloadDeferred.exchange(false)) ControlLocked(SERVICE_CONTROL_RELOAD);
    }

    int result = Run();
    m_bRunReturned = true;
    // A Run that ended without a stop (a fatal error) stops the service itself, so that
    // its threads end and the process does not linger.
    Stop();
    m_evStopped.Wait(INFINITE);
    m_bPending = true;
    ReportStatus(SERVICE_STOPPED);
    StopSignalThread();
    return result;
}

void CService::DoStop(bool shutdown) {
    // Called with m_mxControl held.
    if (m_bStopBegun) return;
    m_bStopBegun = true;
    m_bPending = true;
    ReportStatus(SERVICE_STOP_PENDING, 1000);
    m_evRunning.Reset();
    m_evStop.Set();
    if (shutdown) OnShutdown();
    else OnStop();
    m_evStopped.Set();
    m_evStop.Reset();
    m_bPending = false;
}

bool CService::IsStopWaiting() {
    // Blocked in every thread, they wait for the signal thread, which is busy with the
    // control that asks.
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void CService::Stop() {
    std::lock_guard<std::mutex> lock(m_mxControl);
    DoStop(false);
}

void CService::Control(DWORD control) {
    std::lock_guard<std::mutex> lock(m_mxControl);
    ControlLocked(control);
}

void CService::ControlLocked(DWORD control) {
    if (m_bStopBegun) {
        // The program is taking itself down: a reload now would start threads over the
        // objects that the stop and the end of the process destroy.
        if (control == SERVICE_CONTROL_RELOAD && !m_bReloadRefusedLogged) {
            m_bReloadRefusedLogged = true;
            GetLogger().Notice("%s is stopping, reload ignored", m_pszDisplayName);
        }
        return;
    }
    if (m_bPending) {
        if ((control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) && !m_bStopBegun)
            m_bStopDeferred = true;
        // Only during start-up: a reload asked while one runs is covered by it.
        DWORD state = m_dwCurrentState.load();
        if (control == SERVICE_CONTROL_RELOAD && (state == 0 || state == SERVICE_START_PENDING))
            m_bReloadDeferred = true;
        return;
    }
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        if (!m_evRunning.Wait(0)) return;
        DoStop(control == SERVICE_CONTROL_SHUTDOWN);
        return;
    case SERVICE_CONTROL_PAUSE:
        if (!m_evRunning.Wait(0)) return;
        m_bPending = true;
        ReportStatus(SERVICE_PAUSE_PENDING, 1000);
        OnPause();
        m_evPause.Set();
        ReportStatus(SERVICE_PAUSED);
        m_bPending = false;
        return;
    case SERVICE_CONTROL_CONTINUE:
        if (!m_evPause.Wait(0) || !m_evRunning.Wait(0)) return;
        m_bPending = true;
        ReportStatus(SERVICE_CONTINUE_PENDING, 1000);
        OnContinue();
        m_evPause.Reset();
        ReportStatus(SERVICE_RUNNING);
        m_bPending = false;
        return;
    default:
        m_bPending = true;
        if (DWORD state = m_dwCurrentState.load()) ReportStatus(state);
        m_bPending = false;
        if (control != SERVICE_CONTROL_INTERROGATE) OnControl(control);
        return;
    }
}

// State reports go to systemd's notify socket (units of type notify); in console mode and
// without a notify socket they only update the remembered state.
void CService::ReportStatus(DWORD state, DWORD waitHint) {
    bool readyAgain = state == SERVICE_RUNNING && m_dwCurrentState.load() != 0 &&
                      m_dwCurrentState.load() != SERVICE_START_PENDING;
    m_dwCurrentState = state;
    if (m_bDebug) return;
    const char* text = "";
    switch (state) {
    case SERVICE_START_PENDING: text = "STATUS=starting"; break;
    case SERVICE_RUNNING: text = readyAgain ? "STATUS=running" : "READY=1\nSTATUS=running"; break;
    case SERVICE_STOP_PENDING: text = "STOPPING=1\nSTATUS=stopping"; break;
    case SERVICE_CONTINUE_PENDING: text = "STATUS=continuing"; break;
    case SERVICE_PAUSE_PENDING: text = "STATUS=pausing"; break;
    case SERVICE_PAUSED: text = "STATUS=paused"; break;
    case SERVICE_STOPPED: text = "STATUS=stopped"; break;
    default: return;
    }
    char message[128];
    if (waitHint > 0)
        std::snprintf(message, sizeof(message), "%s\nEXTEND_TIMEOUT_USEC=%llu", text,
                      (static_cast<unsigned long long>(waitHint) + 1000ULL) * 1000ULL);
    else
        std::snprintf(message, sizeof(message), "%s", text);
    Notify(message);
}

void CService::Notify(const char* message) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (socketPath == nullptr || (*socketPath != '/' && *socketPath != '@')) return;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(socketPath);
    if (length >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, socketPath, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = 0;  // abstract socket name
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
    close(fd);
}

bool CService::StartSignalThread() {
    // Blocked before any other thread exists, so every thread of the program inherits the
    // mask and the signals reach only the signal thread.
    sigset_t set;
    ControlSignals(set);
    pthread_sigmask(SIG_BLOCK, &set, &m_oldMask);
    m_bSignalThreadQuit = false;
    int rc = pthread_create(&m_signalThread, nullptr, SignalThreadProc, this);
    if (rc != 0) {
        std::fprintf(stderr, "pthread_create failed in %s:%d with error %s\n", kFile, __LINE__,
                     DescribeErrno(rc).c_str());
        pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
        return false;
    }
    m_bSignalThread = true;
    return true;
}

void CService::StopSignalThread() {
    if (!m_bSignalThread) return;
    m_bSignalThreadQuit = true;
    pthread_kill(m_signalThread, SIGTERM);
    pthread_join(m_signalThread, nullptr);
    m_bSignalThread = false;
    // The signals stay blocked: one that arrives while the program ends must not kill it
    // after a clean stop.
}

namespace {

DWORD ControlOfSignal(int signal) {
    switch (signal) {
    case SIGTERM:
    case SIGINT: return SERVICE_CONTROL_STOP;
    case SIGHUP: return SERVICE_CONTROL_RELOAD;
    case SIGUSR1: return SERVICE_CONTROL_PAUSE;
    case SIGUSR2: return SERVICE_CONTROL_CONTINUE;
    default: return 0;
    }
}

// A stop signal that waits beside the one just taken, or 0.
int TakePendingStop() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    const timespec now {0, 0};
    int signal;
    do {
        signal = sigtimedwait(&stops, nullptr, &now);
    } while (signal < 0 && errno == EINTR);
    return signal > 0 ? signal : 0;
}

}  // namespace

void* CService::SignalThreadProc(void* arg) {
    CService* service = static_cast<CService*>(arg);
    CCrashStack crashStack;
    sigset_t set;
    ControlSignals(set);
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (service->m_bSignalThreadQuit) break;
        // Signals that wait together come out lowest number first, SIGHUP before SIGTERM:
        // a stop that waits goes first, so a stream of reloads cannot hold it off (the
        // reload taken with it is then refused).
        int stop = ControlOfSignal(signal) == SERVICE_CONTROL_STOP ? 0 : TakePendingStop();
        for (int taken : {stop, signal}) {
            DWORD control = taken != 0 ? ControlOfSignal(taken) : 0;
            if (control == 0) continue;
            try {
                service->Control(control);
            } catch (const CException& e) {
                char text[1000];
                e.Format(text, sizeof(text));
                GetLogger().Error("%s caught at %s:%d", text, kFile, __LINE__);
            }
        }
        if (service->m_bSignalThreadQuit) break;
    }
    return nullptr;
}

int CService::Install(const char* serviceName, const char* displayName, const char* parameters) {
    const char* name = serviceName ? serviceName : m_pszServiceName;
    const char* display = displayName ? displayName : m_pszDisplayName;
    if (!IsValidUnitName(name)) {
        std::fprintf(stderr, "Unable to install %s. \"%s\" is not a valid service name. Code = %s\n",
                     m_pszDisplayName, name, DescribeSystemError(123).c_str());
        return 1;
    }
    if (HasControlBytes(display) || HasControlBytes(parameters)) {
        std::fprintf(stderr, "Unable to install %s. The display name or the parameters hold control characters. "
                             "Code = %s\n", m_pszDisplayName, DescribeSystemError(87).c_str());
        return 1;
    }
    // The unit starts the program with them at every boot: a mistyped switch there would
    // stop each start with the usage, so it is refused now, as a run would refuse it.
    std::string refused;
    if (!AreRunSwitches(parameters, refused)) {
        std::fprintf(stderr, "Unable to install %s. The parameters \"%s\" would not start it: %s. Code = %s\n",
                     m_pszDisplayName, parameters, refused.c_str(), DescribeSystemError(87).c_str());
        return 1;
    }
    // Without its folder the installed service could not find its configuration, make its
    // temporary files or share its locks with the other programs.
    const char* configFolder = std::getenv("MAILCONFIGDIR");
    if (configFolder == nullptr || *configFolder == 0 || HasControlBytes(configFolder)) {
        std::fprintf(stderr, "Unable to install %s. Set MAILCONFIGDIR to the configuration folder first.\n",
                     m_pszDisplayName);
        return 1;
    }
    CSimpleString path = UnitPath(name);
    struct stat st;
    if (lstat(path, &st) == 0) {
        std::fprintf(stderr, "Unable to install %s. Service is already installed. Code = %s\n", m_pszDisplayName, DescribeErrno(EEXIST).c_str());
        return 1;
    }
    char executable[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", executable, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX) {
        std::fprintf(stderr, "Unable to install %s. Could not get the module file name. Code = %s\n",
                     m_pszDisplayName, DescribeErrno(n < 0 ? errno : ENAMETOOLONG).c_str());
        return 1;
    }
    executable[n] = 0;
    CSimpleString folder = GetUnitFolder();
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "Unable to install %s. Could not open the unit folder \"%s\". Code = %s\n",
                     m_pszDisplayName, static_cast<const char*>(folder), DescribeErrno(errno ? errno : ENOTDIR).c_str());
        return 1;
    }

    CSimpleString unit;
    unit.Format("# Written by \"%s -install\"; remove it with -uninstall.\n[Unit]\nDescription=", executable);
    unit += UnitText(display);
    unit += "\nAfter=network-online.target\nWants=network-online.target\n";
    for (const char* dependency = m_pszDependencies; dependency && *dependency;
         dependency += std::strlen(dependency) + 1) {
        if (!IsValidUnitName(dependency)) continue;
        CSimpleString dependencyName(dependency);
        dependencyName.MakeLower();
        unit += "Requires=" + dependencyName + ".service\nAfter=" + dependencyName + ".service\n";
    }
    unit += "\n[Service]\nType=notify\nExecStart=" + UnitWord(executable);
    if (parameters && *parameters) unit += CSimpleString(" ") + UnitText(parameters);
    unit += "\nExecReload=/bin/kill -HUP $MAINPID\nRestart=on-failure\n";
    if (GetStopTimeout() > 0) {
        CSimpleString line;
        line.Format("TimeoutStopSec=%d\n", GetStopTimeout());
        unit += line;
    }
    unit += "Environment=" + UnitWord((CSimpleString("MAILCONFIGDIR=") + configFolder)) + "\n";
    unit += "\n[Install]\nWantedBy=multi-user.target\n";

    // Written to a temporary name and linked into place, so that a crash leaves no half
    // unit and an existing unit is never overwritten.
    CSimpleString temporary = path + ".tmp";
    int fd = CFile::CreateFresh(temporary, O_WRONLY, 0644);
    bool written = fd >= 0 && fchmod(fd, 0644) == 0 && WriteAll(fd, unit, unit.GetLength()) && fsync(fd) == 0;
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && link(temporary, path) != 0) {
        written = false;
        error = errno;
    }
    if (fd >= 0) unlink(temporary);
    if (!written) {
        std::fprintf(stderr, "Unable to install %s. Could not create the service entry \"%s\". Code = %s\n",
                     m_pszDisplayName, static_cast<const char*>(path), DescribeErrno(error).c_str());
        return 1;
    }
    std::printf("%s installed.\n", display);
    std::fflush(stdout);
    OnInstalled();
    return 0;
}

int CService::Remove(const char* serviceName) {
    const char* name = serviceName ? serviceName : m_pszServiceName;
    CSimpleString path = IsValidUnitName(name) ? UnitPath(name) : CSimpleString();
    struct stat st;
    if (path.IsEmpty() || lstat(path, &st) != 0) {
        std::fprintf(stderr,
                     "Unable to remove %s. You have no priviledges or the service is not installed. Code = %s\n",
                     m_pszDisplayName, DescribeErrno(path.IsEmpty() ? ENOENT : errno).c_str());
        return 1;
    }
    if (unlink(path) != 0) {
        std::fprintf(stderr, "Unable to remove %s. Could not delete the service. Code = %s\n", m_pszDisplayName, DescribeErrno(errno).c_str());
        return 1;
    }
    std::printf("%s removed.\n", m_pszDisplayName);
    std::fflush(stdout);
    OnRemoved();
    return 0;
}

}  // namespace KVL
