// Child processes: argument vector, working folder, descriptors, time limit, input and output.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "TempFolder.h"
#include "WaitUntil.h"
#include "kvl/CChildProcess.h"
#include "kvl/CStopSwitch.h"

using KVL::CChildProcess;

namespace {

class ChildProcessTest : public TempFolderTest {
protected:
    // Writes body to name inside the temporary folder, sets its mode (0755 by default, so the
    // kernel will run it) and returns the full path; StartFailures passes 0644 to get a script
    // that cannot be executed.
    std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
        WriteRaw(name, body);
        chmod(PathOf(name).c_str(), mode);
        return PathOf(name);
    }
    std::string Read(const std::string& name) { return ReadRaw(name); }
    // A zombie counts as ended: whether init reaps orphans at once is not ours to test.
    static bool Alive(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // A stat file that is missing or cannot be read means the process is gone and reaped, so
        // it counts as not alive.
        if (!std::getline(stat, line)) return false;
        // The state letter follows the last ')' and a blank, and searching from the end copes with
        // a command name that itself holds ')' or blanks: for "123 (sh) S 1 ..." close is 7 and
        // line[9] is 'S'.
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    }
};

}  // namespace

TEST_F(ChildProcessTest, PassesArgumentsAsTheyAreAndRunsInTheFolder) {
    // The script prints each argument in brackets and the working folder, then exits 3, so the
    // test can check what arrived and that the exit code is passed through.
    std::string script = Script("record.cmd",
                                "#!/bin/sh\n"
                                "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.txt\n"
                                "pwd > cwd.txt\nexit 3\n");
    CChildProcess child(script.c_str());
    // Blanks, quotes, a command substitution and an empty word must all reach the script unchanged
    // and as separate arguments; the "[]" line expected below shows the empty one is kept.
    for (const char* a : {"user name", "';touch /tmp/x;'", "$(id)", "a\"b", ""}) child.AddArgument(a);
    child.SetWorkingFolder(m_dir.c_str());
    // Run returns false here, with the state exited and the code 3; the same call returns true for
    // the exit-0 programs further down.
    EXPECT_FALSE(child.Run());
    EXPECT_EQ(child.GetState(), CChildProcess::State::exited);
    EXPECT_EQ(child.GetExitCode(), 3);
    EXPECT_EQ(Read("args.txt"), "[user name]\n[';touch /tmp/x;']\n[$(id)]\n[a\"b]\n[]\n");
    EXPECT_EQ(Read("cwd.txt"), m_dir + "\n");
}

TEST_F(ChildProcessTest, InheritsNoDescriptorAndNoBlockedSignal) {
    // Descriptor 77 is a copy of one opened without close-on-exec, so only the child-process code
    // can keep it from reaching the script; the script exits 1 if /proc/$$/fd/77 exists.
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(dup2(leaked, 77), 77);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // With SIGTERM blocked in the caller, a child that inherited the mask would leave its own kill
    // -TERM pending, sleep and exit 0; ending signalled by SIGTERM shows the mask was cleared for
    // the child.
    pthread_sigmask(SIG_BLOCK, &term, &old);  // as a service host blocks it for sigwait
    std::string script = Script("fds.cmd",
                                "#!/bin/sh\n"
                                "if [ -e /proc/$$/fd/77 ]; then exit 1; fi\n"
                                "kill -TERM $$\nsleep 5\nexit 0\n");
    CChildProcess child(script.c_str());
    // 20000 ms only guards against a hang; it is far above the script's 5-second sleep.
    child.SetTimeLimit(20000);
    EXPECT_FALSE(child.Run());
    // The mask and both descriptors are put back before the checks, so a failing expectation does
    // not leave them altered for later tests.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(77);
    close(leaked);
    EXPECT_EQ(child.GetState(), CChildProcess::State::signalled);
    EXPECT_EQ(child.GetSignal(), SIGTERM);
}

TEST_F(ChildProcessTest, HangingProgramIsKilledWithEverythingItStarted) {
    // The script starts sleep in the background, writes its pid to sleeper.pid and waits on it, so
    // it only ends when killed.
    std::string script = Script("hang.cmd", "#!/bin/sh\nsleep 60 &\necho $! > sleeper.pid\nwait\n");
    CChildProcess child(script.c_str());
    child.SetWorkingFolder(m_dir.c_str());
    // Once 700 ms pass, Run kills with SIGKILL and HasTimedOut is set.
    child.SetTimeLimit(700);
    EXPECT_FALSE(child.Run());
    EXPECT_TRUE(child.HasTimedOut());
    EXPECT_EQ(child.GetSignal(), SIGKILL);
    EXPECT_FALSE(Alive(child.GetProcessId()));
    // atoi gives 0 if the script never wrote the file, which the ASSERT_GT below catches.
    pid_t sleeper = std::atoi(Read("sleeper.pid").c_str());
    ASSERT_GT(sleeper, 0);
    // The orphaned sleep was killed with the group; give init a moment to reap it.
    EXPECT_TRUE(WaitUntil([&] { return !Alive(sleeper); }, std::chrono::seconds(30), std::chrono::milliseconds(10)));
}

TEST_F(ChildProcessTest, ProgramInTheCallersGroupIsKilledAloneAtItsLimit) {
    // A part of the caller's work: killed when the caller's group is; its own limit kills
    // it alone, never the caller's group.
    std::string script = Script("part.cmd", "#!/bin/sh\ncut -d' ' -f5 /proc/$$/stat > group.txt\nexec sleep 60\n");
    CChildProcess child(script.c_str());
    child.SetWorkingFolder(m_dir.c_str());
    // With SetOwnGroup(false) the script stays in the test's process group; field 5 of
    // /proc/$$/stat is that group, and exec makes the timed-out pid the sleep itself.
    child.SetOwnGroup(false);
    child.SetTimeLimit(700);
    EXPECT_FALSE(child.Run());
    EXPECT_TRUE(child.HasTimedOut());
    // Killing the whole group would have killed this test process too, so reaching these checks
    // also shows that only the child was killed.
    EXPECT_FALSE(Alive(child.GetProcessId()));
    EXPECT_EQ(std::atoi(Read("group.txt").c_str()), static_cast<int>(getpgrp()));
}

TEST_F(ChildProcessTest, StopSwitchEndsTheProgramsWaitedForUnderIt) {
    // Set while one waits, set before one is waited for, and reset: the first two end at
    // once with everything they started (not at their hour's limit), the last runs to its end.
    std::string script = Script("hang.cmd", "#!/bin/sh\nsleep 60 &\necho $! > \"sleeper$1.pid\"\nwait\nexit 4\n");
    KVL::CStopSwitch stop;
    EXPECT_FALSE(stop.IsSet());
    // Each child gets its number as $1, so its background sleep's pid lands in its own
    // sleeperN.pid; the limit of 3600000 ms, an hour, keeps a time-out from being mistaken for the
    // switch.
    auto run = [&](const char* n, CChildProcess& child) {
        child.AddArgument(n);
        child.SetWorkingFolder(m_dir.c_str());
        child.SetTimeLimit(3600000);
        child.SetStopSwitch(&stop);
        return child.Start();
    };
    CChildProcess waited(script.c_str());
    ASSERT_TRUE(run("1", waited));
    // Waiting for sleeper1.pid ensures the background sleep exists before the switch is set, so
    // its later death shows the whole group was killed.
    ASSERT_TRUE(WaitUntil([&] { return !Read("sleeper1.pid").empty(); }, std::chrono::seconds(30),
                          std::chrono::milliseconds(10)));
    // The switch is set from another thread while this thread enters Wait, which must then return
    // early.
    std::thread setter([&] { stop.Set(); });
    EXPECT_FALSE(waited.Wait());
    setter.join();
    EXPECT_TRUE(stop.IsSet());
    // late starts after the switch is already set, and its Wait returns at once instead of running
    // for the hour.
    CChildProcess late(script.c_str());
    ASSERT_TRUE(run("2", late));
    EXPECT_FALSE(late.Wait());
    for (CChildProcess* child : {&waited, &late}) {
        EXPECT_TRUE(child->WasStopped());
        EXPECT_FALSE(child->HasTimedOut());
        EXPECT_EQ(child->GetSignal(), SIGKILL);
        // A child ended by a signal reports exit code -1.
        EXPECT_EQ(child->GetExitCode(), -1);
    }
    pid_t sleeper = std::atoi(Read("sleeper1.pid").c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(WaitUntil([&] { return !Alive(sleeper); }, std::chrono::seconds(30), std::chrono::milliseconds(10)));

    // After Reset the switch no longer affects new children: quick.cmd runs to its own exit 4, so
    // Wait returns false for the nonzero code without WasStopped.
    stop.Reset();
    EXPECT_FALSE(stop.IsSet());
    std::string quick = Script("quick.cmd", "#!/bin/sh\nexit 4\n");
    CChildProcess after(quick.c_str());
    ASSERT_TRUE(run("3", after));
    EXPECT_FALSE(after.Wait());
    EXPECT_FALSE(after.WasStopped());
    EXPECT_EQ(after.GetExitCode(), 4);
}

TEST_F(ChildProcessTest, FeedsInputAndCollectsOutput) {
    std::string input;
    // 200000 letters are more than a pipe usually buffers, so feeding cat and reading its output
    // must overlap or both sides would block; the NUL and "tail" after it check that data is
    // handled by length, not as a C string.
    for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + i % 26);
    input += '\0';
    input += "tail";
    CChildProcess child("/bin/cat");
    child.SetInput(input.data(), input.size());
    child.SetCaptureOutput(true);
    EXPECT_TRUE(child.Run());
    KVL::CString out = child.GetOutput();
    EXPECT_EQ(std::string(out.GetBuffer(), out.GetLength()), input);

    // Captured output holds stderr as well as stdout, in the order written.
    CChildProcess both(Script("both.cmd", "#!/bin/sh\necho out\necho err >&2\nexit 0\n").c_str());
    both.SetCaptureOutput(true);
    EXPECT_TRUE(both.Run());
    EXPECT_EQ(std::string(both.GetOutput()), "out\nerr\n");
}

TEST_F(ChildProcessTest, ProgramThatStopsReadingDoesNotHurtTheCaller) {
    // 4 << 20 is 4194304 bytes; /bin/true exits without reading, so writing its input meets a
    // closed pipe.
    std::string big(4 << 20, 'x');
    CChildProcess child("/bin/true");
    child.SetInput(big.data(), big.size());
    EXPECT_TRUE(child.Run());  // SIGPIPE is taken back, the test process lives on
}

TEST_F(ChildProcessTest, StartFailures) {
    struct {
        std::string program;
        int error;
    } cases[] = {
        {m_dir + "/missing.cmd", ENOENT},
        {Script("noexec.cmd", "#!/bin/sh\nexit 0\n", 0644), EACCES},
        {Script("noshebang.cmd", "exit 0\n", 0755), ENOEXEC},
    };
    // Each case must fail in Start itself, with GetStartError giving the exec error: ENOENT for a
    // missing file, EACCES for mode 0644, ENOEXEC for a script without a "#!" line.
    for (const auto& c : cases) {
        CChildProcess child(c.program.c_str());
        EXPECT_FALSE(child.Start()) << c.program;
        EXPECT_EQ(child.GetState(), CChildProcess::State::startFailed);
        EXPECT_EQ(child.GetStartError(), c.error) << c.program;
    }
    CChildProcess child("/bin/true");
    // A missing working folder also fails at Start, with ENOENT.
    child.SetWorkingFolder((m_dir + "/no-such-folder").c_str());
    EXPECT_FALSE(child.Start());
    EXPECT_EQ(child.GetStartError(), ENOENT);
}

TEST_F(ChildProcessTest, DetachedProgramStillEndsWithinItsLimit) {
    std::string script = Script("slow.cmd", "#!/bin/sh\necho $$ > slow.pid\nsleep 60\n");
    pid_t pid;
    {
        CChildProcess child(script.c_str());
        child.SetWorkingFolder(m_dir.c_str());
        // The 500 ms limit still applies after Detach; the block then ends and destroys the object
        // while the script is still sleeping.
        child.SetTimeLimit(500);
        ASSERT_TRUE(child.Start());
        pid = child.GetProcessId();
        child.Detach();
        EXPECT_EQ(child.GetState(), CChildProcess::State::detached);
    }
    // Killed and reaped by the background waiter.
    EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, std::chrono::seconds(30), std::chrono::milliseconds(10)));
}

TEST_F(ChildProcessTest, DestructorLeavesNoProcessBehind) {
    pid_t pid;
    {
        // /bin/sleep 60 is still running when the object goes out of scope.
        CChildProcess child("/bin/sleep");
        child.AddArgument("60");
        ASSERT_TRUE(child.Start());
        pid = child.GetProcessId();
    }
    // The check runs right after the destructor with no WaitUntil, so the process must already be
    // ended when the destructor returns.
    EXPECT_FALSE(Alive(pid));
}
