// Runs tests/helpers/dnsresponder.py on loopback with a table of records for the life of
// the object and points MAILDNSSERVER at it (with a one-second, one-try resolver).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// The spawned responder gets the test process's own environment through this.
extern char** environ;

// A failure at any step returns early with m_address left empty, so IsRunning reports false and
// the destructor leaves MAILDNSSERVER alone. The destructor still closes and removes whatever was
// set up before the failure.
class CDnsResponder {
public:
    // zone: table lines "name TYPE value" (see the responder's docstring); host: its address.
    explicit CDnsResponder(const std::string& zone, const char* host = "127.0.0.1") {
        char dir[] = "/tmp/dnsresponder.XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        m_dir = dir;
        // The zone is written before the spawn so the responder finds it when it starts.
        std::ofstream(m_dir + "/zone") << zone;
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads from in[0] and writes to out[1]. It closes its copies of the parent's
        // ends so that m_stdin is the only write end of its input, and closing m_stdin alone
        // reaches it as end of input.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = std::string(TOLVANE_TEST_HELPERS) + "/dnsresponder.py";
        std::string zonePath = m_dir + "/zone", logPath = m_dir + "/log";
        std::vector<const char*> argv = {"python3", script.c_str(), "--host", host, "--zone", zonePath.c_str(),
                                         "--log", logPath.c_str(), nullptr};
        int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Without closing out[1] here, the read loop below would never see end of file if the
        // child exited before printing a line.
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        if (rc != 0) {
            m_pid = -1;
            close(out[0]);
            return;
        }
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        m_address = line;
        if (!m_address.empty()) {
            // The earlier value is kept so the destructor can restore it, or unset it if there was
            // none.
            const char* old = std::getenv("MAILDNSSERVER");
            if (old) m_oldServer = old;
            m_bHadServer = old != nullptr;
            setenv("MAILDNSSERVER", m_address.c_str(), 1);
            setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
        }
    }
    ~CDnsResponder() {
        if (!m_address.empty()) {
            if (m_bHadServer) setenv("MAILDNSSERVER", m_oldServer.c_str(), 1);
            else unsetenv("MAILDNSSERVER");
            // RES_OPTIONS is unset rather than restored, because no earlier value of it is kept.
            unsetenv("RES_OPTIONS");
        }
        if (m_stdin >= 0) close(m_stdin);  // the responder ends when its input closes
        if (m_pid > 0) {
            int status;
            // Waiting reaps the child and lets it finish its log before the folder is removed.
            waitpid(m_pid, &status, 0);
        }
        if (!m_dir.empty()) {
            std::remove((m_dir + "/zone").c_str());
            std::remove((m_dir + "/log").c_str());
            rmdir(m_dir.c_str());
        }
    }
    CDnsResponder(const CDnsResponder&) = delete;
    CDnsResponder& operator=(const CDnsResponder&) = delete;

    bool IsRunning() const { return !m_address.empty(); }
    // The value for MAILDNSSERVER, e.g. "127.0.0.1:40123".
    const std::string& Address() const { return m_address; }
    // The questions asked so far, one "name TYPE" a line.
    std::string Queries() const {
        // Reads the whole log anew on each call. It yields an empty string if no log exists yet.
        std::ifstream in(m_dir + "/log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string m_dir;
    std::string m_address;
    std::string m_oldServer;
    bool m_bHadServer = false;
    pid_t m_pid = -1;
    int m_stdin = -1;
};
