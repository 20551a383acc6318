// What the POP3 and IMAP4 collectors share: the command line (server, user, password and
// the common options), the start-up, the loop over the server's addresses with connect,
// TLS and the handling of socket and TLS errors, and the graceful close.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collect/FetchedMailWriter.h"
#include "collect/LeftMails.h"
#include "collect/MailClientSocket.h"
#include "common/CommonConsoleApp.h"

class CCollectorApp : public CCommonConsoleApp {
public:
    // Exit codes shared by both collectors.
    enum : int {
        exitOk = 0,
        exitSockets = 1,
        exitArguments = 2,
        exitLeft = 3,  // done, but mails over a limit stay on the server
        exitConnection = 4,
        exitLogin = 5,
        exitProtocol = 6,
    };

    int Run() override;

    // "error: <text>" on standard error and the same at error severity in the log.
    static void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // "warning: <text>" on standard error and the same at warning severity in the log.
    static void ReportWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Loads the first of names that is there through load, which opens it as a file of a
    // folder others may write (CFile::modeOneName): true when one loaded, false when none
    // is there. A link, FIFO or folder at a name raises CProtocolError naming it and why:
    // the run stops before anything is collected or deleted.
    static bool LoadFirstState(const std::vector<std::string>& names, const std::function<bool(const char*)>& load);

protected:
    struct Texts {
        const char* banner;
        const char* usage;
        const char* logName;
        int plainPort;
        int tlsPort;
        const char* stateSuffix;  // of the "-k" state file: ".uidl", ".uid"
        const char* leftSuffix;   // of the record of mails left over a limit: ".pop3-left", ".imap4-left"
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
    // The record of mails left over a limit, loaded into left.
    void LoadLeftRecord(CLeftMails& left) const;
    // What is said of a mail left: larger than a mail may be, a header block larger than a
    // mail may have (or, as it would be written, than the delivery agent reads), a line of
    // the answer too long to read, larger than -max (size as the server tells it, by the
    // command named).
    static CLeftReason TooLarge();
    static CLeftReason HeaderTooLarge(const CFetchedMailWriter::HeaderRefusal& refused);
    static CLeftReason LineTooLong();
    CLeftReason OverMax(long long size, const char* by) const;
    // The codes of the limits that hold for a mail whatever the run (not -max, not the lines
    // a run adds).
    static std::vector<std::string> LimitCodes();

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
