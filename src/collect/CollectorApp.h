// What the POP3 and IMAP4 collectors share: the command line (server, user, password and
// the common options), the start-up, the loop over the server's addresses with connect,
// TLS and the handling of socket and TLS errors, and the graceful close.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collect/FetchedMailWriter.h"
#include "collect/MailClientSocket.h"
#include "common/CommonConsoleApp.h"

// Mails the server listed that a run did not collect and left on it, for reasons other
// than a choice (those skipped by "-max"): the run does not end with 0 then, and one
// warning names them.
class CLeftMails {
public:
    void Add(unsigned long long id);
    // Mails left behind that have no number to name (the server did not list them).
    void AddUnnamed(unsigned long long count) { m_nCount += count; }
    bool Empty() const { return m_nCount == 0; }
    // "warning: 3 mails the server listed were not collected and stay on it: UID 2, 5, 1 more"
    void Report(const char* kind) const;

private:
    static constexpr std::size_t kNamed = 20;
    std::vector<unsigned long long> m_named;
    unsigned long long m_nCount = 0;
};

class CCollectorApp : public CCommonConsoleApp {
public:
    // Exit codes shared by both collectors.
    enum : int {
        exitOk = 0,
        exitSockets = 1,
        exitArguments = 2,
        exitConnection = 4,
        exitLogin = 5,
        exitProtocol = 6,
    };

    int Run() override;

    // "error: <text>" on standard error and the same at error severity in the log.
    static void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // "warning: <text>" on standard error and the same at warning severity in the log.
    static void ReportWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

protected:
    struct Texts {
        const char* banner;
        const char* usage;
        const char* logName;
        int plainPort;
        int tlsPort;
        const char* stateSuffix;  // of the "-k" state file: ".uidl", ".uid"
    };
    explicit CCollectorApp(const Texts& texts) : m_texts(texts) {}

    // Reads the options of the derived program after the common ones; false ends the run
    // with exitArguments.
    virtual bool ReadOptions() { return true; }
    virtual std::unique_ptr<CMailClientSocket> NewClient() = 0;
    // The whole exchange on one connected (and secured) connection; the result of the attempt.
    virtual int Exchange(CMailClientSocket& client) = 0;

    // Connect to each address of the server in turn until one completes its exchange.
    int Fetch();
    // The closing lines of a completed exchange ("fetched n of m mails") and the graceful close.
    static void Finish(CMailClientSocket& client, int fetched, int count);
    // TLS close notification, our sending side shut, a short wait for the server to close.
    static void CloseGracefully(CMailClientSocket& client);

    // "<user>@<server>" and the state suffix as a name in the working folder.
    std::string StateName() const;
    // Where the state file is read from, first the one that loads: its name, its backup,
    // then the names of earlier versions.
    std::vector<std::string> StateCandidates() const;
    // Loads the first of names that is there through load, which opens it as a file of a
    // folder others may write (CFile::modeOneName): true when one loaded, false when none
    // is there. A link, FIFO or folder at a name raises CProtocolError naming it and why:
    // the run stops before anything is collected or deleted.
    static bool LoadFirstState(const std::vector<std::string>& names, const std::function<bool(const char*)>& load);

    Texts m_texts;
    std::string m_strServer;
    std::string m_strUser;
    std::string m_strPassword;
    int m_nPort = 0;
    std::string m_strCipherList;
    bool m_bDelete = true;
    bool m_bRetrieve = true;
    bool m_bTls = false;
    long long m_nMaxSize = 0;
    CFetchedMailWriter m_writer;
    // A run killed while it wrote a mail or the state file left its temporary file: gone at
    // the next start, unless a writer still holds it.
    void RemoveStaleTempFiles() const;

    // Set by an exchange that failed in a way the server's next address may not (STAT,
    // SELECT): the loop goes on with that address.
    bool m_bTryNextAddress = false;
};
