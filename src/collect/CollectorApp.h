// What the POP3 and IMAP4 collectors share: the command line (server, user, password and
// the common options), the start-up, the loop over the server's addresses with connect,
// TLS and the handling of socket and TLS errors, and the graceful close.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collect/CollectorReport.h"
#include "collect/CollectorRun.h"
#include "collect/FetchedMailWriter.h"
#include "collect/LeftMails.h"
#include "collect/LocalRecipients.h"
#include "collect/MailClientSocket.h"
#include "common/CommonConsoleApp.h"

class CCollectorApp : public CCommonConsoleApp {
public:
    // Exit codes shared by both collectors.
    enum : int {
        exitOk = 0,
        exitSockets = 1,
        exitArguments = 2,
        exitLeft = 3,  // done, but mails it cannot take stay on the server
        exitConnection = 4,
        exitLogin = 5,
        exitProtocol = 6,
        exitBusy = 7,  // another run collects the account from the server now
    };

    int Run() override;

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
    // The program's command line: the options both take and its own (its name as messages
    // say it, the options only it takes and their rules).
    CCollectorApp(const Texts& texts, const char* program, std::vector<KVL::COptionSpec> options,
                  std::vector<KVL::COptionRule> rules);

    // Reads the options of the derived program after the common ones; false ends the run
    // with exitArguments.
    virtual bool ReadOptions() { return true; }
    // What else than user, server and port tells this run's account apart (the mailbox).
    virtual std::string RunScope() const { return std::string(); }
    // What else has a "-k" state of its own (a mailbox other than INBOX); empty: the account's.
    virtual std::string StateScope() const { return std::string(); }
    // Names the mail files a killed run left whole under their temporary names, as its
    // state counts them stored; before what a killed run left is removed.
    virtual void FinishPendingMails() {}
    // Loads the state file name as the program reads it; marked: it holds a port mark
    // (CCollectorRun::AdoptEarlierState).
    virtual bool LoadMarked(const char* name, bool& marked) = 0;
    virtual std::unique_ptr<CMailClientSocket> NewClient() = 0;
    // The whole exchange on one connected (and secured) connection; the result of the attempt.
    virtual int Exchange(CMailClientSocket& client) = 0;

    // The configuration that tells local recipients, and "-to"; false (said) when -to
    // names no local address or nothing tells.
    bool ReadRecipients();
    // The run's lock and what a killed run left; an exit code when the run cannot go on
    // (another run holds the account), else exitOk.
    int Begin();
    // One of the run's locks through take: exitOk when taken, else exitBusy (another run
    // holds it) or exitProtocol (the lock file cannot be used), said.
    int TakeLock(const std::function<bool()>& take);
    // Connect to each address of the server in turn until one completes its exchange.
    int Fetch();
    // Gives each mail file of names its own name (CFetchedMailWriter::FinishNaming), said.
    // A file that is there but cannot be named throws CProtocolError: the run stops before
    // the server is asked for anything, so no mail the state counts is deleted unstored.
    static void FinishNaming(const std::vector<std::string>& names);
    // The closing lines of a completed exchange ("fetched n of m mails") and the graceful close.
    static void Finish(CMailClientSocket& client, int fetched, int count);
    // TLS close notification, our sending side shut, a short wait for the server to close.
    static void CloseGracefully(CMailClientSocket& client);

    // What is said of a mail left: larger than a mail may be, a header block larger than a
    // mail may have (or, as it would be written, than the delivery agent reads), a line of
    // the answer too long to read, larger than -max (size as the server tells it, by the
    // command named).
    static CLeftReason TooLarge();
    static CLeftReason HeaderTooLarge(const CFetchedMailWriter::HeaderRefusal& refused);
    static CLeftReason LineTooLong();
    CLeftReason OverMax(long long size, const char* by) const;
    // A mail with no recipient local here: it names none, or names some (the writer counted
    // them), none of them local; without the configuration that tells, that is said once
    // first.
    CLeftReason NoLocalRecipient();
    // The exit code the mails left give a run: 6 for mails the server did not hand over,
    // else 3 for mails over a limit, else 0.
    static int LeftExitCode(const CLeftOutcome& outcome);
    // The codes of the limits that hold for a mail whatever the run (not -max, not the lines
    // a run adds).
    static std::vector<std::string> LimitCodes();

    Texts m_texts;
    KVL::CCommandLineSpec m_commandLine;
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
    CLocalRecipients m_recipients;
    bool m_bToldNoConfiguration = false;
    // The run's lock and files; made once the command line is read.
    std::unique_ptr<CCollectorRun> m_run;

    // Set by an exchange that failed in a way the server's next address may not (STAT,
    // SELECT): the loop goes on with that address.
    bool m_bTryNextAddress = false;
};
