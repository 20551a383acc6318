// One SMTP connection: admission, banner, the command loop and the state the commands
// share. Runs on its own thread and deletes itself at the end.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ConnectionThread.h"
#include "common/Greylist.h"
#include "dranmoor/SMTPSettings.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

class CSMTPService;

enum class ESMTPState {
    Connected = 0,  // no greeting yet (also after STARTTLS)
    Greeted = 1,    // HELO or EHLO accepted, no transaction open
    MailGiven = 2,  // MAIL accepted: a transaction is open
};

class CSMTPSession : public CConnectionThread {
public:
    CSMTPSession(CServerSocket* socket, CSMTPService* service);
    ~CSMTPSession() override = default;

    // At service stop: the shutdown reply, then the connection ends.
    void Shutdown() override;

    // What the commands use, besides the frame's Reply and ReplyFormat.
    // An error reply: after it the error limits are checked.
    void CountHardError() { ++m_nHardErrors; }
    void CountTempError() { ++m_nTempErrors; }
    // Sleeps before a refusal (Error.Delay and the like); nothing for 0 or less.
    static void Delay(int milliseconds);
    // Drops the transaction: sender, recipients, size, bad recipients, quarantine mark.
    void Reset();
    // Forgets everything the client said before a TLS handshake.
    void ForgetAfterTLS();
    void AddScore(const char* reason) { AppendReason(m_strScore, reason); }
    // Greylisting: true when the client may pass with this sender and recipient; a
    // refusal is remembered for RecordGreylist.
    bool CheckGreylist(const char* sender, const char* recipient);
    // Writes the session's refused combinations into the service's table.
    void RecordGreylist();
    // Neither a relay client, nor authenticated, nor sending as a local domain.
    bool IsGreylistCandidate() const { return !m_bRelay && !m_bAuthenticated && !m_bDomainAuth; }
    void AddMailScore(const char* reason) { AppendReason(m_strMailScore, reason); }
    // One further line of a command's exchange (AUTH); a secret line is logged masked.
    bool ReceiveLine(KVL::CString& line, bool secret);
    void EndSession() { m_bContinue = false; }
    bool IsSecured() const;
    KVL::CString GetServerName();
    // The SMTP code's names for the peer end point of the connection.
    KVL::CString GetClientHostName() const { return GetPeerHostName(); }
    KVL::CString GetClientAddress() const { return GetPeerAddressText(); }
    int GetClientPort() const { return GetPeerPort(); }
    KVL::IIPAddress* GetClientIP() const { return m_peerEndPoint.m_pAddress; }
    bool IsLocalLoopback() const;
    bool IsClientLoopback() const;
    // The HELO name as a header may carry it.
    KVL::CString GetHeloForHeader() const;
    CSMTPService& GetSMTPService() const;

    const CSMTPSessionSettings& GetSettings() const { return m_settings; }
    int GetDebugLogging() const { return m_nDebugLogging; }

    // Per-connection and per-transaction state shared with the commands.
    ESMTPState m_nState = ESMTPState::Connected;
    std::int64_t m_timeStart;
    bool m_bExtended = false;
    bool m_bTrusted = false;
    bool m_bRelay = false;
    bool m_bDomainAuth = false;
    bool m_bQuarantine = false;
    bool m_bQuarantineMail = false;
    int m_nMailCount = 0;
    int m_nMailSize = 0;
    KVL::CString m_strHelo;
    KVL::CString m_strMailFrom;
    KVL::CStringList m_lstRcptTo{true};
    // The recipients of m_lstRcptTo as they compare (local ones in lower case), for RCPT's
    // test of a recipient named twice.
    std::unordered_set<std::string> m_setRcptTo;
    KVL::CString m_strAuthSender;
    KVL::CString m_strAuthUser;
    KVL::CString m_strScore;
    KVL::CString m_strMailScore;
    CGreylistRefusals m_greylistRefusals;
    int m_nBadRcptCount = 0;
    int m_nHardErrors = 0;
    int m_nTempErrors = 0;
    // What DATA receives into, kept from mail to mail.
    std::vector<char> m_mailData;

    using CConnectionThread::m_bAuthenticated;

protected:
    void RunSession() override;

private:
    // Admission checks and the banner; false ends the session without a command loop.
    bool CheckConnection();
    // The DNS and right-hand-side block lists of admission; false when they refused.
    bool CheckConnectionLists();
    // What a listing at admission does, by the quarantine and score keys given; false
    // when it refused the connection.
    bool ApplyConnectionListing(const KVL::CString& reason, const char* quarantineKey, const char* scoreKey);
    // At the end of every session unless greylisting records only at QUIT.
    void RecordGreylistAtEnd() noexcept;
    // Refusal at admission: delay, reply, one permanent error.
    void RefuseConnection(const char* reply);
    // The "*SPAM*" line and the quarantine mark.
    void Quarantine(const char* format);
    // One command line: dispatch through the command table.
    void Dispatch(const KVL::CString& line);
    // Bad-recipient and error limits after every line; false ends the loop.
    bool CheckLimits();
    void CommandLoop();
    void EndConnection(bool both);
    static void AppendReason(KVL::CString& text, const char* reason);

    CSMTPSessionSettings m_settings;
};
