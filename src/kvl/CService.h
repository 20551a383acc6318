// The service host: one global service object per program that installs itself as a
// systemd unit, runs in the foreground (under systemd or with -debug on a console) and
// turns signals into the control calls of a service (stop, pause, continue, reload).
#pragma once
#include <sys/resource.h>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <pthread.h>
#include <signal.h>

#include "kvl/CEvent.h"
#include "kvl/CProcess.h"
#include "kvl/Types.h"

namespace KVL {

// Control codes: SIGTERM/SIGINT stop, SIGUSR1 pause, SIGUSR2 continue, SIGHUP 129 (reload).
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_RELOAD = 129;

// Service states as reported to the service manager.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Blocks the control signals (TERM, INT, HUP, USR1, USR2) of the calling thread; the entry
// archive calls it before any other code of the program runs, so a signal that comes
// during start-up waits for the service's signal thread instead of ending the program.
void BlockControlSignals();
// Gives the signals their default effect again (a console program, which has no signal
// thread); one that came meanwhile takes effect now.
void UnblockControlSignals();

class CService : public CProcess {
public:
    // displayName becomes the unit's Description, serviceName (lower-cased) its file name;
    // dependencies: unit names separated and ended by NUL bytes, or null.
    CService(const char* displayName, const char* serviceName, const char* dependencies = nullptr);
    ~CService() override;

    // The program's service object; CNullPointerException when there is none.
    static CService* GetInstance();
    // The same, null when there is none.
    static CService* FindInstance();

    // The main loop; the default waits while the running event is set and returns 0.
    int Run() override;
    // Dispatches the first argument: -install [name display parameters], -uninstall [name],
    // -?, -h or --help (usage, 0); otherwise -debug and "-c <file>", in any order. Without
    // arguments it runs as a service under systemd; an unknown switch, a stray word, "-c"
    // without a file or with two files prints what is wrong and the usage and gives 2.
    virtual int Main();
    // The name of the program's executable as it was started.
    const char* GetProgramName() const;
    // The switches of the program's own beside -debug and -c (none by default).
    virtual std::vector<COptionSpec> GetOwnSwitches() const { return {}; }
    // What a run's command line may hold: -debug, "-c <file>" and the program's own switches.
    CCommandLineSpec SwitchTable() const;
    // Whether parameters (one text, as a unit's ExecStart holds them after the program) are
    // switches a run takes; error says what is wrong when not.
    bool AreRunSwitches(const char* parameters, std::string& error) const;
    virtual void PrintUsage() {}
    // Start-up: configuration, log, lists, threads. False ends the program with exit code 1.
    virtual bool OnInit() { return true; }
    // Stops the program's threads.
    virtual void OnStop() {}
    virtual void OnPause() {}
    virtual void OnContinue() {}
    virtual void OnShutdown() { OnStop(); }
    // Every other control code; 129 (SIGHUP) asks for a reload of the configuration.
    virtual void OnControl(DWORD code) { (void)code; }
    virtual void OnInstalled() {}
    virtual void OnRemoved() {}

    // Writes the systemd unit; 0 done, 1 failed (printed on standard error). Null arguments
    // take the object's own names.
    int Install(const char* serviceName, const char* displayName, const char* parameters);
    // Removes the systemd unit; 0 done, 1 failed.
    int Remove(const char* serviceName);
    // Stops the service from inside (a fatal error in the run loop).
    void Stop();
    // Carries out one control code as the signal thread does.
    void Control(DWORD control);
    // Tells systemd the state (not in console mode); waitHint: ms until the next report.
    void ReportStatus(DWORD state, DWORD waitHint = 0);

    // Whether a stop signal (SIGTERM, SIGINT) waits for the control that runs now to end.
    static bool IsStopWaiting();
    // The seconds the service manager lets a stop take before it kills the program (the
    // unit's TimeoutStopSec); 0: its default.
    virtual int GetStopTimeout() const { return 0; }

    bool IsDebug() const { return m_bDebug; }
    bool IsPending() const { return m_bPending.load(); }
    bool IsRunning() { return m_evRunning.Wait(0); }
    bool IsPaused() { return m_evPause.Wait(0); }
    DWORD GetCurrentState() const { return m_dwCurrentState.load(); }
    const char* GetServiceName() const { return m_pszServiceName; }
    const char* GetDisplayName() const { return m_pszDisplayName; }
    // The argument after "-c" (case ignored), or defaultName when there is none.
    const char* GetConfigFileOption(const char* defaultName) const;
    // Where units are written: $MAILUNITDIR, else /etc/systemd/system.
    static CSimpleString GetUnitFolder();
    // Raises the soft limit of open files as far as the hard one lets it (each session or
    // sending thread holds several descriptors at once); the soft limit then, or
    // RLIM_INFINITY (also when it cannot be read).
    static rlim_t RaiseOpenFileLimit();

protected:
    bool m_bDebug = false;
    CEvent m_evRunning;           // set when start-up succeeded, reset when a stop begins
    bool m_bRunReturned = false;  // Run has returned
    CEvent m_evStop;              // set while the stop runs
    CEvent m_evStopped;           // set when the stop has finished
    CEvent m_evPause;             // set while paused
    std::atomic<bool> m_bPending{true};  // a state change is in progress: controls are dropped
    DWORD m_dwControlsAccepted = 7;
    const char* m_pszDisplayName;
    const char* m_pszServiceName;
    const char* m_pszDependencies;

private:
    int RunService();
    // The switches of the command line refused: why, then the usage; the exit code 2.
    int RefuseSwitches(const char* why);
    void DoStop(bool shutdown);
    // Control with m_mxControl held.
    void ControlLocked(DWORD control);
    bool StartSignalThread();
    void StopSignalThread();
    static void* SignalThreadProc(void* arg);
    void Notify(const char* message);
    CSimpleString UnitPath(const char* serviceName) const;

    std::atomic<DWORD> m_dwCurrentState{0};
    std::mutex m_mxControl;  // one control at a time
    bool m_bStopBegun = false;            // from here on only the stop runs; reloads are refused
    bool m_bReloadRefusedLogged = false;  // the refusal is logged once
    std::atomic<bool> m_bStopDeferred{false};    // a stop that came during start-up
    std::atomic<bool> m_bReloadDeferred{false};  // a reload that came during start-up
    pthread_t m_signalThread{};
    CCommandLineSpec m_switches;  // what the command line of a run may hold
    bool m_bSignalThread = false;
    std::atomic<bool> m_bSignalThreadQuit{false};
    sigset_t m_oldMask{};
};

}  // namespace KVL
