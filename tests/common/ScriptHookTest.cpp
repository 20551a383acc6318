// The hooks newmail.cmd and externalauth.cmd.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "MailFolder.h"
#include "common/MailHlpr.h"
#include "kvl/CStopSwitch.h"

namespace {

// Adds to the inherited folder helpers a way to write a hook script that records how it was run,
// and a wait for a file that a background process creates.
class ScriptHookTest : public MailFolderTest {
protected:
    // A script that writes its arguments, one a line in brackets, and its folder.
    void RecordingScript(const std::string& name, int exitCode) {
        // The script is written with mode 0755 so it can be executed. Its output files go to m_dir
        // rather than the script's own folder, so Read finds them wherever the script ran. The
        // exit code is baked into the script so a test can check how the caller judges it.
        Write(name,
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" + m_dir + "/args.txt\"\n"
              "pwd > \"" + m_dir + "/cwd.txt\"\nexit " + std::to_string(exitCode) + "\n",
              0755);
    }
    // Polls every 10 ms, up to 500 times (about 5 s in all), and returns false if the file never
    // appears, so a test fails instead of hanging.
    bool WaitForFile(const std::string& name) {
        for (int i = 0; i < 500; ++i) {
            if (access(PathOf(name).c_str(), F_OK) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

}  // namespace

// With no newmail.cmd in the folder, the hook counts as success and nothing is logged.
TEST_F(ScriptHookTest, NoNewMailScriptIsSuccessWithoutAnything) {
    MakeFolder("queue");
    EXPECT_TRUE(RunNewMailScript(PathOf("queue").c_str(), "1.eml", false));
    EXPECT_TRUE(m_log->Lines().empty());
}

// The blanks in the folder and mail names check that the path reaches the script as a single
// argument: args.txt must hold exactly one bracketed line with the full path. The script must run
// in the mail's folder, and exit code 2 is only logged, because the call still returns true.
TEST_F(ScriptHookTest, NewMailScriptGetsTheMailPathAndItsFolder) {
    MakeFolder("the queue");
    RecordingScript("the queue/newmail.cmd", 2);
    EXPECT_TRUE(RunNewMailScript(PathOf("the queue").c_str(), "2024 01.eml", false));
    EXPECT_EQ(Read("args.txt"), "[" + PathOf("the queue/2024 01.eml") + "]\n");
    EXPECT_EQ(Read("cwd.txt"), PathOf("the queue") + "\n");
    EXPECT_EQ(m_log->Count("postprocessing-script for \"2024 01.eml\" started", 6), 1);
    EXPECT_EQ(m_log->Count("postprocessing-script for \"2024 01.eml\" ended with exit code 2", 4), 1);
    EXPECT_EQ(m_log->Count("postprocessing-script for \"2024 01.eml\" finished", 6), 1);
}

// With the background flag, the call returns while the script is still in its 0.2 s sleep, so no
// finished line is logged yet. The marker wait then confirms that the script really ran.
TEST_F(ScriptHookTest, NewMailScriptRunsInTheBackgroundOnRequest) {
    MakeFolder("queue");
    Write("queue/newmail.cmd", "#!/bin/sh\nsleep 0.2\necho done > \"" + m_dir + "/marker\"\n", 0755);
    EXPECT_TRUE(RunNewMailScript(PathOf("queue").c_str(), "1.eml", true));
    EXPECT_EQ(m_log->Count("finished"), 0);
    EXPECT_TRUE(WaitForFile("marker"));
}

// exec replaces the shell with sleep, so the process that overruns the 300 ms limit is the sleeper
// itself. Killing it still lets the call return true.
TEST_F(ScriptHookTest, HangingNewMailScriptIsKilled) {
    MakeFolder("queue");
    Write("queue/newmail.cmd", "#!/bin/sh\nexec sleep 60\n", 0755);
    EXPECT_TRUE(RunNewMailScript(PathOf("queue").c_str(), "1.eml", false, 300));
    EXPECT_EQ(m_log->Count("postprocessing-script for \"1.eml\" killed after 300 ms", 4), 1);
}

// A script without the execute bit cannot be started, so the call returns false and logs the
// failed start with its error number. The authentication hook in the same state refuses the login.
TEST_F(ScriptHookTest, ScriptThatCannotStartIsReported) {
    MakeFolder("queue");
    Write("queue/newmail.cmd", "#!/bin/sh\nexit 0\n", 0644);  // no exec bit
    EXPECT_FALSE(RunNewMailScript(PathOf("queue").c_str(), "1.eml", false));
    EXPECT_EQ(m_log->Count("CreateProcess in Common/MailHlpr:", 3), 1);
    EXPECT_EQ(m_log->Count("newmail.cmd\" failed, error = 5", 3), 1);
    Write("externalauth.cmd", "#!/bin/sh\nexit 0\n", 0644);
    EXPECT_EQ(ExternalAuthenticate("alice", "secret"), SaslResult::unknownAccount);
}

// Only exit code 0 accepts a login. Codes 1, 2 and 255, like a missing script, all give
// unknownAccount. Login and password arrive as two separate arguments with blanks and quotes
// intact, and the script runs in m_dir.
TEST_F(ScriptHookTest, ExternalAuthenticationJudgesTheExitCode) {
    EXPECT_EQ(ExternalAuthenticate("alice", "secret"), SaslResult::unknownAccount);  // no script: refused
    RecordingScript("externalauth.cmd", 0);
    EXPECT_EQ(ExternalAuthenticate("alice@example.org", "a b \"c\""), SaslResult::accepted);
    EXPECT_EQ(Read("args.txt"), "[alice@example.org]\n[a b \"c\"]\n");
    EXPECT_EQ(Read("cwd.txt"), m_dir + "\n");
    for (int code : {1, 2, 255}) {
        RecordingScript("externalauth.cmd", code);
        EXPECT_EQ(ExternalAuthenticate("alice", "secret"), SaslResult::unknownAccount) << code;
    }
}

// The password holds three forms of shell command execution, each of which would create the marker
// file if a shell interpreted it. It must instead reach the script as one literal argument, and
// the marker must not exist afterwards.
TEST_F(ScriptHookTest, PasswordReachesNoShell) {
    RecordingScript("externalauth.cmd", 1);
    std::string marker = PathOf("pwned");
    std::string password = ";touch " + marker + " $(touch " + marker + ") `touch " + marker + "`";
    EXPECT_EQ(ExternalAuthenticate("alice", password.c_str()), SaslResult::unknownAccount);
    EXPECT_EQ(Read("args.txt"), "[alice]\n[" + password + "]\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// After the 500 ms limit the looping script is killed and the login is refused, and the password
// must not appear in the log. kill with signal 0 fails only once the process is gone and reaped,
// so a survivor or an unreaped child fails the last check.
TEST_F(ScriptHookTest, HangingAuthenticationScriptIsKilledAndRefuses) {
    Write("externalauth.cmd", "#!/bin/sh\necho $$ > \"" + m_dir + "/auth.pid\"\nwhile :; do sleep 1; done\n", 0755);
    EXPECT_EQ(ExternalAuthenticate("alice", "secret", 500), SaslResult::unknownAccount);
    EXPECT_EQ(m_log->Count("killed after 500 ms, login refused", 4), 1);
    EXPECT_EQ(m_log->Count("secret"), 0);
    pid_t pid = std::atoi(Read("auth.pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(kill(pid, 0), 0);  // killed and reaped
}

// The stop switch is set only once the script has written its pid, so the script is surely
// running. The 600000 ms limit keeps the time limit out of play, so the result is unavailable
// rather than a refusal, and the process must still be killed and reaped.
TEST_F(ScriptHookTest, AuthenticationScriptInHandIsKilledByAStopUnjudged) {
    Write("externalauth.cmd", "#!/bin/sh\necho $$ > \"" + m_dir + "/auth.pid\"\nwhile :; do sleep 1; done\n", 0755);
    KVL::CStopSwitch stop;
    std::thread stopper([&] {
        WaitForFile("auth.pid");
        stop.Set();
    });
    // Long before its time limit: the login is not judged, a temporary failure.
    EXPECT_EQ(ExternalAuthenticate("alice", "secret", 600000, &stop), SaslResult::unavailable);
    stopper.join();
    EXPECT_EQ(m_log->Count("killed: the server stops", 4), 1);
    pid_t pid = std::atoi(Read("auth.pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(kill(pid, 0), 0);
}
