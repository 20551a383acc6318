// HandToSendingClient: the SMTP server of dranmoor.cfg, the sending client run in a folder
// of its own, and its exit code read as done, later or refused.
#include "duviz/SendingClient.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "common/AutoReply.h"
#include "common/MailHlpr.h"
#include "common/Message.h"
#include "kvl/CChildProcess.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CProcess.h"

namespace {

const char* const kSource = "Duviz";

// The sending client may wait out its own socket time-outs.
constexpr KVL::DWORD kSendingClientTimeLimit = 900000;

// The sending client's exit codes that are no failure that passes: a permanent SMTP
// failure, and a command line or setting it cannot work with. Every other end (its
// temporary SMTP failure 9, the input it could not store 29, a file it could not read for
// now 30, sockets 31, its own ground 1: a lock folder, memory; a signal, the time limit)
// passes.
constexpr int kClientPermanent = 19;
constexpr int kClientParameters = 21;
constexpr int kClientLocked = 22;

struct CServer {
    KVL::CString host;
    int port = 25;
};

// Port and the first Interface entry of dranmoor.cfg: "[v6]:port" and "v4:port" name a
// port, a bare IPv6 address does not; a missing Port is 25, an empty one 0.
CServer FindServer() {
    KVL::CConfigFile& config = KVL::GetConfig();
    CServer server;
    server.port = std::atoi(config.GetString("Port", "25"));
    KVL::CString defaultInterface;
    defaultInterface.Format("%s:%d", "127.0.0.1", server.port);
    KVL::CString entry = config.GetString("Interface", defaultInterface).LeftOf(',');
    entry.Trim();
    server.host = entry;
    if (entry.StartsWith("[")) {
        int close = entry.Find(']');
        server.host = close > 0 ? entry.Mid(1, static_cast<unsigned>(close - 1)) : entry;
        if (close > 0 && entry.Find(':', close) == close + 1) server.port = std::atoi(entry.GetBuffer() + close + 2);
    } else if (entry.Find(':') >= 0 && entry.Find(':', entry.Find(':') + 1) < 0) {
        server.host = entry.LeftOf(':');
        server.port = std::atoi(entry.GetBuffer() + entry.Find(':') + 1);
    }
    if (server.host == "*" || server.host.IsEmpty()) server.host = "127.0.0.1";
    return server;
}

// A folder of the run's own for the sending client's copy of its input and its transcript.
class CWorkFolder {
public:
    CWorkFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/duviz-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) m_strPath = pattern;
        else m_nError = errno;
    }
    ~CWorkFolder() {
        if (m_strPath.empty()) return;
        if (DIR* folder = ::opendir(m_strPath.c_str())) {
            while (dirent* entry = ::readdir(folder))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    ::unlink((m_strPath + "/" + entry->d_name).c_str());
            ::closedir(folder);
        }
        ::rmdir(m_strPath.c_str());
    }
    CWorkFolder(const CWorkFolder&) = delete;
    CWorkFolder& operator=(const CWorkFolder&) = delete;

    const std::string& GetPath() const { return m_strPath; }
    int GetError() const { return m_nError; }
    // The server's last reply as the transcript the sending client left names it
    // ("smtp; 550 5.7.1 ..."); empty when there is none.
    KVL::CString FindDiagnostic() const {
        KVL::CString found;
        DIR* folder = ::opendir(m_strPath.c_str());
        if (folder == nullptr) return found;
        while (dirent* entry = ::readdir(folder)) {
            std::size_t length = std::strlen(entry->d_name);
            if (length < 4 || std::strcmp(entry->d_name + length - 4, ".err") != 0) continue;
            CMail transcript;
            if (transcript.Load((m_strPath + "/" + entry->d_name).c_str(), true))
                found = FindHeaderValue(transcript, "X-Report-Diagnostic");
        }
        ::closedir(folder);
        return found;
    }

private:
    std::string m_strPath;
    int m_nError = 0;
};

// Message on standard error and the same text as an error log line.
void Fail(const KVL::CString& text) {
    std::fprintf(stderr, "error: %s\n", text.GetBuffer());
    KVL::GetLogger().Error("%s", text.GetBuffer());
}

// A refusal for want of relaying is no fault of the answered mail: this host, which hands
// its answers to the server, is not let relay there. Other servers word it "Relay access
// denied", "Unable to relay", "relaying denied".
bool IsRelayRefusal(const KVL::CString& diagnostic) {
    KVL::CString lowered = diagnostic;
    lowered.MakeLower();
    return lowered.Find("relay") >= 0;
}

void ReportRefusal(const CWorkFolder& work, const CServer& server, const char* recipients) {
    KVL::CString diagnostic = work.FindDiagnostic();
    KVL::CString text;
    if (IsRelayRefusal(diagnostic))
        text.Format("the SMTP server at %s:%d does not let this host relay the answer to <%s> (%s): a configuration "
                    "fault, the server must let its own host relay (dranmoor: list 127.0.0.1 in access.relay, the "
                    "file AccessRelayFile names)",
                    server.host.GetBuffer(), server.port, recipients, diagnostic.GetBuffer());
    else
        text.Format("the SMTP server at %s:%d refused the answer to <%s> for good (%s)", server.host.GetBuffer(),
                    server.port, recipients, diagnostic.IsEmpty() ? "no reply recorded" : diagnostic.GetBuffer());
    Fail(text);
}

}  // namespace

HandOver HandToSendingClient(const std::string& text, const char* recipients) {
    CServer server = FindServer();
    KVL::CString folder = KVL::GetExecutableFolder();
    KVL::CString program = folder.IsEmpty() ? KVL::CString("hobrisk") : KVL::CFile::CombinePath("hobrisk", folder);
    KVL::CString portArgument;
    portArgument.Format("%d", server.port);
    // Concurrent answers must not collide on the sending client's single-instance lock.
    const char* arguments[] = {server.host.GetBuffer(), "-c", "-p", portArgument.GetBuffer(), "-b", "-s", "-nolock"};
    KVL::CString commandLine = program;
    for (const char* argument : arguments) commandLine += KVL::CString(" ") + argument;
    std::printf("%s\n", commandLine.GetBuffer());
    std::fflush(stdout);

    CWorkFolder work;
    if (work.GetPath().empty()) {
        KVL::CString message;
        message.Format("no folder for the sending client (%s), the answer waits", std::strerror(work.GetError()));
        Fail(message);
        return HandOver::later;
    }
    KVL::CChildProcess child(program);
    for (const char* argument : arguments) child.AddArgument(argument);
    child.SetWorkingFolder(work.GetPath().c_str());
    child.SetInput(text.data(), text.size());
    child.SetTimeLimit(kSendingClientTimeLimit);
    // It hands over what this run answers: a run killed with its group (by its caller's time
    // limit or stop) ends the hand-over too, rather than leave it going on while the run's
    // files, no longer held (HoldRun), are tried again.
    child.SetOwnGroup(false);
    // The dialogue is shown only when it failed: the delivery agent's log is no place for
    // every report's transcript.
    child.SetCaptureOutput(true);
    if (!child.Start()) {
        LogProgramStartFailure(kSource, __LINE__, program, child.GetStartError());
        std::fprintf(stderr, "error: could not start \"%s\": %s\n", program.GetBuffer(),
                     std::strerror(child.GetStartError()));
        return HandOver::later;
    }
    child.Wait();
    int code = child.GetExitCode();
    if (code == 0) return HandOver::done;
    KVL::CString output = child.GetOutput();
    std::fwrite(output.GetBuffer(), 1, output.GetLength(), stderr);
    std::fprintf(stderr, "error: sending client ended with exit code %d (signal %d)\n", code, child.GetSignal());
    KVL::GetLogger().Error("sending client ended with exit code %d (signal %d)", code, child.GetSignal());
    if (code == kClientPermanent) {
        ReportRefusal(work, server, recipients);
        return HandOver::refused;
    }
    return code == kClientParameters || code == kClientLocked ? HandOver::refused : HandOver::later;
}
