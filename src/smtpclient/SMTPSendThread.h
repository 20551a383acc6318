// Sends one mail file over SMTP: loads it, chooses the hosts (a smart host, else the mail
// exchangers of the recipient's domain), tries them in order, and leaves the outcome in
// m_nResult and, on failure, a transcript "<file>.err" beside the mail.
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/MimeDowngrade.h"
#include "kvl/CProtocolRange.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableStringHash.h"
#include "kvl/CThread.h"
#include "smtpclient/MailText.h"
#include "smtpclient/SMTPClient.h"
#include "smtpclient/SMTPException.h"
#include "smtpclient/SendWatch.h"
#include "smtpclient/SmartHost.h"
#include "smtpclient/UnreachableHosts.h"

// Result codes of a send.
enum : int {
    kSendDone = 0,
    kSendSocketError = 8,      // socket or TLS failure on the last host tried
    kSendTemporary = 9,        // 4xx, refused HELO, routing failure that may pass
    kSendPermanent = 19,       // 5xx, bad address, NULL MX
    kSendUnreadable = 29,      // the mail file cannot be read or names no recipient
    kSendNotRead = 30,         // the mail file could not be read for now (open files, memory)
    kSendStopped = 31,         // asked to stop before the next host, or cut by the stop
};

class CSMTPSendThread : public KVL::CThread, private IEndOfDataGuard {
public:
    CSMTPSendThread();
    // The sending client's form: the file to send and whether to remove it once sent.
    CSMTPSendThread(const char* fileName, bool deleteFile);
    ~CSMTPSendThread() override;

    // Sends m_strFileName once and sets m_nResult (what Run does in the thread).
    void SendFile();

    // Reads the mail and builds the data to send (dots stuffed, ended with the dot line).
    // sender and recipient: given values in, the values to use out. form (when not null)
    // tells what the text holds that not every server takes; encode sends the parts that
    // hold it as quoted-printable, in the form the server of m_client takes (8-bit text
    // only where it offered 8BITMIME, no line over 998 bytes anywhere). others: where no
    // recipient was given, the file's envelope recipients after the first; a caller that
    // passes null serves one recipient, and a file naming several fails to load (said
    // why) rather than reach the first alone.
    bool LoadMail(const char* path, KVL::CString& sender, KVL::CString& recipient, CMailText& data,
                  KVL::CString& authSender, KVL::CString& messageId, STextForm* form = nullptr, bool encode = false,
                  KVL::CStringList* others = nullptr);
    // The errno of the last LoadMail that could not read its file (0 when it could).
    int GetReadError() const { return m_nReadError; }

    // One mail as it goes out: what LoadMail made of its file.
    struct CMailToSend {
        KVL::CString path;         // the mail file
        KVL::CString givenSender;  // the sender given to LoadMail in place of the file's, or empty
        KVL::CString sender;
        KVL::CString recipient;
        KVL::CStringList others;  // further recipients, in the same transaction
        KVL::CString authSender;
        KVL::CString messageId;
        CMailText data;
        STextForm form;  // what the text holds that not every server takes
    };
    // The transaction of one mail on the connection m_client holds, the same for every
    // sender of mail files: MAIL (BODY=8BITMIME for 8-bit text to a server that offers it),
    // RCPT for each recipient (all or none: a refusal fails the mail before DATA), DATA
    // (8-bit text quoted-printable to a server that does not offer 8BITMIME, and a part
    // with a line over 998 bytes to any; 8-bit text with no 7-bit form fails the mail for
    // good at a server without 8BITMIME, before MAIL), each reply
    // printed, and the delivery logged. SMTP failures are thrown (SMTPException.h).
    void SendMail(const CMailToSend& mail);
    // The sender the last mail SendMail delivered went from, as sent (empty: the null
    // sender).
    const KVL::CString& GetSentSender() const { return m_strSentSender; }

    // The failure transcript "<mailPath>.err", one variant per kind of failure; host null
    // for failures before any connection.
    void WriteTranscript(const KVL::CSocketException& e, const char* mailPath, const char* host, const char* recipient);
    void WriteTranscript(const KVL::CSecurityException& e, const char* mailPath, const char* host,
                         const char* recipient);
    void WriteTranscript(const CSMTPTemporaryException& e, const char* mailPath, const char* host,
                         const char* recipient);
    void WriteTranscript(const CSMTPPermanentException& e, const char* mailPath, const char* host,
                         const char* recipient);

    // Whether the server certificate is checked on a connection to host: always freshly
    // decided, never left over from an earlier connection.
    static bool ShouldVerifyPeer(const CSmartHost& host);

    // Whether the send has let the end of its mail's data go and awaits the server's
    // answer; due: by when the answer comes at the latest (the time-out from then). A stop
    // waits for that answer rather than cut the connection: the server may have taken the
    // mail, which would then be sent again.
    bool IsAwaitingAnswer(std::chrono::steady_clock::time_point* due = nullptr) const;
    // When the last answer awaited so came (or the wait for it failed); none: not yet. What
    // follows it (a bounce to write) is owed the time a stop gives any work under way.
    std::chrono::steady_clock::time_point GetAnswerTime() const;

    // Printing of the dialogue to standard output and of failures to standard error; a
    // program without a console switches it off.
    void SetPrinting(bool on) {
        m_bPrint = on;
        m_client.SetPrinting(on);
    }
    // The watch that tells other threads how the sends go and lets them cut a try short
    // (null: none; see m_bCut). Kept by the owner for as long as this object lives.
    void SetWatch(CSendWatch* watch) {
        m_pWatch = watch;
        m_client.SetWatch(watch);
    }

    KVL::CString m_strSender;
    KVL::CString m_strRecipient;
    KVL::CString m_strHeloName;
    KVL::CString m_strInterface;
    KVL::CString m_strInterface6;
    int m_nResult;
    int m_bDeleteFile;
    int m_bUseTLS;
    int m_bLowerCaseDomain;
    KVL::CProtocolRange m_dwProtocols;
    int m_nTimeout;
    KVL::CString m_strFileName;
    CSMTPClient m_client;
    // Set when the mail was sent but could neither be removed, recorded as sent nor moved
    // aside: its owner must not hand it out again.
    bool m_bRemoveFailed;
    // Hosts that lately did not answer; null: every host is tried. A host that refuses the
    // connection, does not greet in time, or holds the connection a whole time-out and then
    // fails (falls silent after its greeting, drips, takes the data too slowly) is added.
    // While one send walks the hosts of its route, those found silent stay remembered until
    // it has passed them all.
    CUnreachableHosts* m_pUnreachable = nullptr;
    // Set by a send that tried no host because every host of its route is remembered as
    // not answering or waits for a free port (the result is then kSendTemporary and no
    // transcript is written); the first exchanger passed that did not answer, if any.
    bool m_bUnreachable = false;
    KVL::CString m_strUnreachable;
    // When the first of those hosts is tried again (KVL::CTime::GetSteadySeconds).
    std::int64_t m_timeUnreachableUntil = 0;
    // Set by a send whose try failed for want of something of this machine's own that every
    // connection needs (descriptors, buffers, memory: KVL::IsHostShortage): the walk stops
    // there, no host is remembered as silent, and the result is kSendSocketError with the
    // try's transcript. Its owner tries the mail again soon.
    bool m_bLocalShortage = false;
    // The host (address and port) for which a try of this send found no local port free
    // (KVL::IsPortShortage), else empty: the host is not remembered as silent and the walk
    // goes on with the next one. Its owner lets the host's mails wait a moment
    // (PortsFreeAt) and tries the mail again soon. A port shortage where this machine no
    // longer has an address of the host's family fails as an unreachable host.
    std::string m_strShortOfPorts;
    // Set by a send that stopped before a host that BeginHost refused: the mail was not sent
    // and waits for that host (the result is kSendTemporary; a transcript stays only from a
    // host tried before).
    bool m_bHeld = false;
    // Set by a send that stopped after a host held it a whole time-out, because
    // MayPutOff allowed it, while hosts of its route are left to try (the result is that
    // host's, with its transcript). The host is remembered, so the next send goes on with
    // the hosts after it.
    bool m_bYielded = false;
    // Set, with m_bYielded, by a send whose try another thread cut short through the watch
    // before its data went (the result is kSendTemporary, no transcript is written): the
    // host is remembered as suspected (see CUnreachableHosts::Remember), so the next send
    // goes on with the hosts after it, or waits for the end of its spell.
    bool m_bCut = false;
    KVL::CString m_strYieldedAt;  // the host that held it
    // The hosts (address and port) a walk passed before it yielded (m_bYielded): its owner
    // gives them back for the mail's next send, which keeps them remembered and goes on
    // behind them however long the mail waited for its turn. Empty before a send: the walk
    // begins at the first host. Each send takes what it was given.
    std::vector<std::string> m_vecPassed;
    // When a host of this send held it a whole time-out (and failed, or delivered only at
    // the end of it): until when the mail's destination counts as stalling, in
    // KVL::CTime::GetSteadySeconds; else 0.
    std::int64_t m_timeStalledUntil = 0;

protected:
    void Run() override;
    // Cuts the connection of a send not past the end of its data; one past it is left to
    // its answer.
    void OnStop() override;
    // Before the connection to a host (address is its address and port): false stops the
    // send without trying it (m_bHeld), for a host that serves enough sends already. Each
    // host begun is ended with EndHost once its try is over; delivered: it took the mail
    // within the time-out.
    virtual bool BeginHost(const std::string& address);
    virtual void EndHost(const std::string& address, bool delivered);
    // Whether the mail may be put off for other mail: a host that held the send for a whole
    // time-out, with others left, then stops it there (m_bYielded), and a try may be cut
    // short through the watch (m_bCut). False for a mail that must walk all its hosts now.
    virtual bool MayPutOff();
    // When a host (address and port) that lately found no local port free takes mail
    // again (KVL::CTime::GetSteadySeconds); 0: now. A mail that may be put off passes it
    // by, as a host that did not answer.
    virtual std::int64_t PortsFreeAt(const std::string& address);
    // Removing and moving aside a sent mail file (CFile::Delete, CFile::Rename).
    virtual void DeleteSentFile(const char* path);
    virtual bool MoveSentFileAside(const char* path, const char* aside);
    // A sent mail whose file could not be removed: recorded as sent where its owner keeps
    // such records over a restart (true), so that it is never sent again; false: no such
    // record here, the file is moved aside instead.
    virtual bool RecordSentFile(const char* path);

    int m_nReadError = 0;  // errno of the last LoadMail that could not read the file

private:
    enum class Outcome { sent, next, stop, cut };

    Outcome TryHost(const CSmartHost& host, CSmartHostList& list, const CMailToSend& mail);
    // The end of a try the watch cut: the connection closes, nothing is reported.
    Outcome CutShort();
    // Tries the hosts of list in order until one takes the mail or refuses it for good;
    // silent: the hosts its walk passed at the mail's earlier turns (see m_vecPassed).
    void WalkHosts(CSmartHostList& list, const CMailToSend& mail, std::vector<std::string> silent);
    // Whether a host after index is left to try: one not remembered as silent.
    bool HostsLeft(CSmartHostList& list, int index, std::int64_t now);
    void Talk(const CSmartHost& host, const CMailToSend& mail);
    // The mail's data for the server m_client talks to: as stored, or with its 8-bit
    // parts quoted-printable when the server does not take 8BITMIME and its parts with
    // long lines so for any server (built into spare).
    const CMailText& DataForServer(const CMailToSend& mail, CMailText& spare);
    void Authenticate(const CSmartHost& host);
    void CreateSocket(const CSmartHost& host);
    void CloseQuietly();
    void QuitQuietly();
    void RemoveSentFile();
    // Ends the send (10004) once a stop was asked; from the moment the connection exists,
    // a stop shuts it down itself.
    void ThrowIfStopped();
    // The result of a try that failed on its connection (or TLS): kSendStopped when a stop
    // came before the end of the data left, kSendSocketError otherwise.
    int ConnectionFailure();
    bool Pass() override;
    void Answered() override;
    void ReportFailure(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool m_bPrint = true;
    KVL::CString m_strSentSender;
    CSendWatch* m_pWatch = nullptr;
    bool m_bGreeted = false;  // the host of the current try sent its greeting
    bool m_bLostConnection = false;  // the current try ended in a socket failure
    bool m_bBindFailed = false;      // the current try found no address to send from (Interface)
    bool m_bEndLeft = false;         // the end of the current try's data has left
    // Between Pass and Answered: OnStop leaves the connection alone. The lock makes the
    // sender's pass and a stop's cut one decision.
    mutable std::mutex m_mxEndOfData;
    bool m_bAwaitingAnswer = false;
    std::chrono::steady_clock::time_point m_timeAnswerDue{};
    std::chrono::steady_clock::time_point m_timeAnswered{};
};

// The failure transcript "<mailPath>.err" of a mail given up before any server took it:
// the recipients not served (one a line) and the reason.
void WriteGiveUpTranscript(const char* mailPath, const char* recipients, const char* reason);
// The same for a mail that can never be delivered (parked in the error folder): status is
// its enhanced status code ("5.1.1").
void WriteRefusalTranscript(const char* mailPath, const char* recipients, const char* reason, const char* status);

// The masquerading map ("MaskFile"): sender addresses and what to send them as.
KVL::CStorableStringHash& GetMasqueradeMap();
