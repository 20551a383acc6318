// Child processes through posix_spawn: argument vector, close-from-3, own process group,
// default signal state, a time limit enforced with a pidfd (or a short poll without one).
#include "kvl/CChildProcess.h"
#include "kvl/CStopSwitch.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The caller's environment, handed unchanged to posix_spawn so the program inherits it.
extern char** environ;

namespace KVL {

// State of one started program, shared by Wait, the destructor and a detached waiter thread; it
// holds the pipe ends and the pidfd, and WaitFor closes all of them before it returns.
struct CChildProcess::Running {
    pid_t pid = -1;
    int pidfd = -1;
    int inFd = -1;   // our end of the program's standard input
    int outFd = -1;  // our end of its standard output and error
    int stopFd = -1;  // the stop switch's, not ours to close
    std::string input;
    std::size_t inputPos = 0;
    // Fixed at Start as the start time plus the time limit; the destructor moves it to now so that
    // WaitFor kills at once.
    std::chrono::steady_clock::time_point deadline;
    // Filled by WaitFor at the end: status is the exit code for State::exited, otherwise a signal
    // number.
    State state = State::running;
    int status = 0;
    // Copied from the setting at Start; Kill sends SIGKILL to -pid, the whole group, or to pid
    // alone.
    bool ownGroup = true;
    // Kills the program and, in a group of its own, everything it started.
    void Kill() const { kill(ownGroup ? -pid : pid, SIGKILL); }
};

namespace {

// Resets fd to -1 so that a second call, from closePipes or from WaitFor's final cleanup, does
// nothing.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Writing to a program that stopped reading must not raise SIGPIPE in the caller: the
// signal is blocked for the write and a pending one is taken back before unblocking.
class CSigPipeGuard {
public:
    // Blocks SIGPIPE for this thread only and notes whether one was already pending, so that the
    // destructor never takes a signal that arrived before the guard.
    CSigPipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &m_old);
        sigset_t pending;
        sigpending(&pending);
        m_bWasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    // A pending SIGPIPE is taken back only when SIGPIPE was unblocked before and none was pending
    // then; sigtimedwait with a zero timeout takes it without waiting and is retried on EINTR.
    ~CSigPipeGuard() {
        if (sigismember(&m_old, SIGPIPE) != 1 && !m_bWasPending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                timespec zero{};
                while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        // The old mask comes back only after the pending signal is gone, so that signal is never
        // delivered.
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_old;
    bool m_bWasPending = false;
};

}  // namespace

// A null program becomes empty, which Start refuses with ENOENT.
CChildProcess::CChildProcess(const char* program) : m_strProgram(program ? program : "") {}

CChildProcess::~CChildProcess() {
    if (m_pRunning) {
        m_pRunning->Kill();
        m_pRunning->deadline = std::chrono::steady_clock::now();
        // With the deadline now, WaitFor kills the group again and reaps without waiting; output
        // is discarded.
        WaitFor(*m_pRunning, nullptr);
        delete m_pRunning;
    }
}

void CChildProcess::AddArgument(const char* argument) { m_arguments.emplace_back(argument ? argument : ""); }

void CChildProcess::SetWorkingFolder(const char* folder) { m_strFolder = folder ? folder : ""; }

// Exactly count bytes are copied, zero bytes included.
void CChildProcess::SetInput(const void* data, std::size_t count) {
    SetInput(std::string(static_cast<const char*>(data), count));
}

// m_bHasInput makes Start create an input pipe even for an empty string; Start then closes that
// pipe at once, so the program reads end of input.
void CChildProcess::SetInput(std::string input) {
    m_input = std::move(input);
    m_bHasInput = true;
}

bool CChildProcess::Start() {
    // Start works once per object: any state but idle, startFailed after a failed attempt
    // included, gives EBUSY.
    if (m_state != State::idle) {
        m_nStartError = EBUSY;
        return false;
    }
    // Set before every early return, so that a failure leaves startFailed.
    m_state = State::startFailed;
    m_output.clear();
    if (m_strProgram.empty()) {
        m_nStartError = ENOENT;
        return false;
    }
    // The working folder changes before the program is found: make its path absolute.
    std::string program = m_strProgram;
    // For example "bin/hook" with the working folder "/srv" becomes "/srv/bin/hook"; a bare name
    // is also taken from the working folder, never searched in PATH.
    if (program[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            m_nStartError = errno;
            return false;
        }
        program = std::string(cwd) + "/" + program;
    }
    std::vector<char*> argv;
    // argv[0] keeps the name as given, not the absolute path.
    argv.push_back(const_cast<char*>(m_strProgram.c_str()));
    for (auto& a : m_arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    auto closePipes = [&] {
        for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1]}) CloseFd(*fd);
    };
    // O_CLOEXEC keeps these ends out of other programs spawned at the same time; the dup2 copies
    // made in the child are not close-on-exec.
    if ((m_bHasInput && pipe2(inPipe, O_CLOEXEC) != 0) || (m_bCapture && pipe2(outPipe, O_CLOEXEC) != 0)) {
        m_nStartError = errno;
        closePipes();
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (m_bHasInput) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (m_bCapture) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    }
    // The closefrom action follows the dup2 actions, so only descriptors 0 to 2 reach the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The folder changes in the child before exec, which is why the path was made absolute above.
    if (!m_strFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, m_strFolder.c_str());
    // The program starts with no signal blocked and every catchable signal at its default,
    // whatever the caller blocked or ignored.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 with POSIX_SPAWN_SETPGROUP makes the child the leader of a new group whose id is its
    // pid, which Kill's -pid relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, static_cast<short>((m_bOwnGroup ? POSIX_SPAWN_SETPGROUP : 0) |
                                                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent closes the child's ends at once; otherwise the output pipe would never reach end
    // of file.
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    if (rc != 0) {
        m_nStartError = rc;
        closePipes();
        return false;
    }

    auto* running = new Running;
    running->pid = pid;
    running->ownGroup = m_bOwnGroup;
    // A pidfd turns readable when the program exits, so poll wakes on its end.
    running->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: Wait then polls
    running->inFd = inPipe[1];
    running->outFd = outPipe[0];
    running->stopFd = m_pStop != nullptr ? m_pStop->GetFd() : -1;
    for (int fd : {running->inFd, running->outFd})
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Not copied: a large input is held once.
    running->input = std::move(m_input);
    // For example a limit of 60000 puts the deadline one minute after this line.
    running->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nTimeLimit);
    if (running->input.empty()) CloseFd(running->inFd);
    m_pRunning = running;
    m_pid = pid;
    m_nStartError = 0;
    m_state = State::running;
    return true;
}

bool CChildProcess::Wait() {
    // Without a running program this repeats the result of the last wait, false after a failed
    // start.
    if (m_pRunning == nullptr) return m_state == State::exited && m_nStatus == 0;
    WaitFor(*m_pRunning, m_bCapture ? &m_output : nullptr);
    m_state = m_pRunning->state;
    m_nStatus = m_pRunning->status;
    delete m_pRunning;
    m_pRunning = nullptr;
    return m_state == State::exited && m_nStatus == 0;
}

void CChildProcess::Detach() {
    if (m_pRunning == nullptr) return;
    Running* running = m_pRunning;
    // With its pipes closed, the program reads end of input and gets EPIPE or SIGPIPE when it
    // writes output; the stop switch is dropped because it need not outlive a detached program.
    CloseFd(running->inFd);
    CloseFd(running->outFd);
    running->stopFd = -1;
    try {
        // The thread owns running and deletes it after reaping.
        std::thread([running] {
            WaitFor(*running, nullptr);
            delete running;
        }).detach();
    } catch (...) {
        // No thread to spare: keep the limit on this thread rather than leave a zombie.
        WaitFor(*running, nullptr);
        delete running;
    }
    m_pRunning = nullptr;
    m_state = State::detached;
}

void CChildProcess::WaitFor(Running& r, std::string* output) {
    using Clock = std::chrono::steady_clock;
    CSigPipeGuard guard;
    bool ended = false;
    bool timedOut = false;
    bool stopped = false;
    // WNOWAIT keeps the zombie, so its pid and process group stay reserved until the group
    // is killed and the program reaped below.
    auto hasEnded = [&r] {
        siginfo_t info{};
        int rc = waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        return (rc == 0 && info.si_pid == r.pid) || (rc == -1 && errno == ECHILD);
    };
    for (;;) {
        if (!ended) ended = hasEnded();
        // Input ends with the program, but output is still drained until end of file, which
        // something the program started can hold back until the deadline.
        if (ended) CloseFd(r.inFd);
        if (ended && r.outFd < 0) break;
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - Clock::now()).count();
        // The group is killed at the deadline even after the program ended, so that nothing it
        // started stays; only a program still running counts as timed out.
        if (remaining <= 0) {
            r.Kill();
            timedOut = !ended;
            break;
        }
        pollfd fds[4];
        int n = 0, outIndex = -1, inIndex = -1, stopIndex = -1;
        if (r.stopFd >= 0) stopIndex = n, fds[n++] = {r.stopFd, POLLIN, 0};
        // A pidfd stays readable after the end, so it is left out then to keep poll from returning
        // at once.
        if (!ended && r.pidfd >= 0) fds[n++] = {r.pidfd, POLLIN, 0};
        if (r.outFd >= 0) outIndex = n, fds[n++] = {r.outFd, POLLIN, 0};
        if (r.inFd >= 0) inIndex = n, fds[n++] = {r.inFd, POLLOUT, 0};
        int timeout = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
        // Without a pidfd an end is noticed only by asking, so each wait is capped at 20 ms.
        if (!ended && r.pidfd < 0 && timeout > 20) timeout = 20;
        if (poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
            if (errno != EINTR) usleep(20000);  // should not happen; fall back to polling
            continue;
        }
        // The stop is handled before output, so a set switch ends the wait even while output is
        // pending.
        if (stopIndex >= 0 && fds[stopIndex].revents) {
            // A program that ended as the stop came did its work: its end counts.
            ended = ended || hasEnded();
            r.Kill();
            stopped = !ended;
            break;
        }
        if (outIndex >= 0 && fds[outIndex].revents) {
            char buffer[65536];
            ssize_t got = read(r.outFd, buffer, sizeof buffer);
            if (got > 0) {
                if (output) output->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                CloseFd(r.outFd);
            }
        }
        if (inIndex >= 0 && fds[inIndex].revents) {
            // Partial writes advance inputPos; a program that closed its input gives EPIPE here,
            // with SIGPIPE held off by the guard.
            ssize_t put = write(r.inFd, r.input.data() + r.inputPos, r.input.size() - r.inputPos);
            if (put > 0) r.inputPos += static_cast<std::size_t>(put);
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || r.inputPos >= r.input.size()) CloseFd(r.inFd);
        }
    }

    siginfo_t info{};
    int rc;
    do {
        // Reaps the zombie kept by WNOWAIT; by now the program has ended or been killed, so the
        // blocking wait is short.
        rc = waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED);
    } while (rc == -1 && errno == EINTR);
    // A killed program reports SIGKILL whatever the reap says.
    if (timedOut || stopped) {
        r.state = timedOut ? State::timedOut : State::stopped;
        r.status = SIGKILL;
    } else if (rc == -1) {
        r.state = State::exited;  // reaped elsewhere (SIGCHLD ignored): the code is unknown
        r.status = 1;
    } else if (info.si_code == CLD_EXITED) {
        r.state = State::exited;
        r.status = info.si_status;
    } else {
        r.state = State::signalled;
        r.status = info.si_status;
    }
    // Closes whatever a break left open.
    CloseFd(r.inFd);
    CloseFd(r.outFd);
    CloseFd(r.pidfd);
}

}  // namespace KVL
