// Runs another program or a hook script: an argument vector (no shell), no inherited
// descriptors beyond the standard three, its own process group (or the caller's), a time
// limit (and a stop switch) after which the whole group is killed, and the exit status for
// the caller to judge.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "kvl/CSimpleString.h"
#include "kvl/Types.h"

namespace KVL {

class CStopSwitch;

class CChildProcess {
public:
    enum class State { idle, running, exited, signalled, timedOut, stopped, startFailed, detached };
    static constexpr DWORD kDefaultTimeLimit = 60000;

    // program: the executable (a script runs through its "#!" line); it is also argv[0].
    explicit CChildProcess(const char* program);
    // A child still running is killed and reaped: nothing is left behind as a zombie.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    void AddArgument(const char* argument);
    void SetWorkingFolder(const char* folder);
    // Counted from Start; the program and everything it started are killed when it passes.
    void SetTimeLimit(DWORD milliseconds) { m_nTimeLimit = milliseconds; }
    // Bytes written to the program's standard input (default: an empty input), handed to
    // the program at Start.
    void SetInput(const void* data, std::size_t count);
    void SetInput(std::string input);
    // Collect standard output and standard error (default: they stay the caller's).
    void SetCaptureOutput(bool capture) { m_bCapture = capture; }
    // In a process group of its own (the default), or in the caller's: a program that does
    // a part of its caller's work and must end when the caller's group is killed. Its time
    // limit then kills the program alone.
    void SetOwnGroup(bool own) { m_bOwnGroup = own; }
    // Wait kills the program (as its time limit does) as soon as the switch is set, and
    // tells so (WasStopped); the switch must outlive the wait. A detached program keeps
    // its time limit alone.
    void SetStopSwitch(const CStopSwitch* stop) { m_pStop = stop; }

    // False when the program could not be started; GetStartError() tells why (errno).
    bool Start();
    // Waits for the end (feeding input and collecting output meanwhile) within the time
    // limit. True exactly when the program exited with code 0.
    bool Wait();
    // Start and Wait.
    bool Run() { return Start() && Wait(); }
    // Hands a started program to a background waiter that keeps the time limit and reaps
    // it; this object then forgets it. Input and output are not served.
    void Detach();

    State GetState() const { return m_state; }
    int GetStartError() const { return m_nStartError; }
    // The exit code of a program that exited, else -1.
    int GetExitCode() const { return m_state == State::exited ? m_nStatus : -1; }
    // The signal that ended the program (SIGKILL after the time limit or a stop), else 0.
    int GetSignal() const {
        return m_state == State::signalled || m_state == State::timedOut || m_state == State::stopped ? m_nStatus : 0;
    }
    bool HasTimedOut() const { return m_state == State::timedOut; }
    bool WasStopped() const { return m_state == State::stopped; }
    pid_t GetProcessId() const { return m_pid; }
    CSimpleString GetOutput() const {
        return CSimpleString(m_output.data(), static_cast<unsigned>(m_output.size()));
    }

private:
    struct Running;
    static void WaitFor(Running& running, std::string* output);

    std::string m_strProgram;
    std::vector<std::string> m_arguments;
    std::string m_strFolder;
    std::string m_input;
    bool m_bHasInput = false;
    bool m_bCapture = false;
    bool m_bOwnGroup = true;
    DWORD m_nTimeLimit = kDefaultTimeLimit;
    const CStopSwitch* m_pStop = nullptr;

    State m_state = State::idle;
    int m_nStartError = 0;
    int m_nStatus = 0;
    pid_t m_pid = -1;
    Running* m_pRunning = nullptr;
    std::string m_output;
};

}  // namespace KVL
