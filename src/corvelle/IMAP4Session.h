// An IMAP4 session: one thread per client connection, from the greeting through the
// not-authenticated, authenticated and selected states to LOGOUT.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/ByteSink.h"
#include "common/ConnectionThread.h"
#include "corvelle/IMAP4CommandLine.h"
#include "kvl/CSimpleString.h"
#include "kvl/ISyncObject.h"

class CIMAP4Account;
class CIMAP4MailboxWrapper;
class CIMAP4Service;

enum class EIMAP4State {
    NotAuthenticated,  // greeted, not logged in
    Authenticated,     // logged in, no mailbox selected
    Selected,          // a mailbox view is set
    Logout,            // LOGOUT or a fatal error: the loop stops
};

class CIMAP4Session : public CConnectionThread {
public:
    CIMAP4Session(CServerSocket* socket, CServerService* service);
    ~CIMAP4Session() override;

    // Service stop: "* BYE service is shut down", the account released, the connection ends.
    void Shutdown() override;
    void Cancel() override;

    EIMAP4State GetState() const;
    CIMAP4Account* GetAccount() const { return m_pAccount; }
    CIMAP4MailboxWrapper* GetView() const { return m_pView; }
    // A successful login: the session owns the account's reference from here on.
    void SetLoggedIn(CIMAP4Account* account);
    // Replaces the selected view (the old one is deleted without an expunge).
    void SetView(CIMAP4MailboxWrapper* view);
    // Deletes the view: back to the authenticated state.
    void CloseView();
    // Gives the account back (LOGOUT, stop); safe against the service's thread.
    void ReleaseAccount();
    // The loop stops after the current command.
    void End();

    // Untagged lines the selected view has to tell (EXISTS, RECENT, flag changes, and with
    // allowExpunge the EXPUNGEs), appended to out. False, with nothing appended, when the
    // session's account is gone, looked at after the view's update (which may have waited
    // for the account's lock): what was read before is then no longer the account's.
    bool AppendUpdates(std::string& out, bool allowExpunge);
    // Sends bytes that may hold literal data; logged (first line only) with DebugLogging.
    void SendData(const std::string& data);
    // Sends head (logged as SendData logs it), then what write produces, a piece at a time
    // as it comes (literal data of a mail: never held whole, not logged); head leaves with
    // the first piece. A client that does not read holds the session at the pace, not the
    // mail in memory.
    void SendPieces(const std::string& head, const std::function<void(IByteSink&)>& write);
    enum class ELine {
        Ok,       // a line; one that was too long or held a bad byte reads as empty
        Closed,   // the connection ended: the session ends
        Literal,  // the line announced a literal, which no such line may: one on its way
                  // was read and dropped with the rest of its command
    };
    // One line of an AUTHENTICATE exchange or of IDLE. Logged censored unless shown is set.
    ELine ReadLine(KVL::CString& line, bool shown);
    // APPEND's message literal that the current command line announced and nobody read
    // yet (see CIMAP4CommandText).
    bool HasPendingMessage() const { return m_message.IsPending(); }
    std::uint64_t GetPendingMessageSize() const { return m_message.GetSize(); }
    // The command takes the message: "+ Ready for literal data" unless the client sends
    // it without waiting.
    void BeginPendingMessage();
    // Up to length bytes of the message into buffer: the count, 0 when the connection closed.
    int ReadPendingMessage(char* buffer, int length);
    // What is left of the message and its command, read and dropped (the session does
    // this after every command); Closed ends the session.
    CIMAP4PendingMessage::EEnd FinishPendingMessage();
    // Waits the failed-login delay (Auth.Error.Delay); a service stop cuts it short.
    void WaitAfterFailedLogin();

    CIMAP4Service& GetIMAP4Service();
    KVL::CString GetLocalHostName() const;
    KVL::IIPAddress* GetPeerAddressObject() const { return m_peerEndPoint.m_pAddress; }
    int GetDebugLogging() const { return m_nDebugLogging; }
    bool IsUnderTLS() const;
    // After the OK: the server side of the TLS handshake; raises on failure.
    void StartTLS(const char* certificate);
    // The capability text ("IMAP4rev1 ..." without the word CAPABILITY).
    KVL::CString GetCapabilities();

protected:
    void RunSession() override;

private:
    void RunCommand(const CIMAP4CommandText& command);
    void RunTokens(const CIMAP4CommandText& command);
    void LogCommand(const CIMAP4CommandText& command);
    // The "S: " debug line of bytes sent: their first line only.
    void LogSent(const std::string& data) const;

    CIMAP4Account* m_pAccount = nullptr;
    CIMAP4MailboxWrapper* m_pView = nullptr;
    KVL::CCriticalSection m_lock;  // guards m_pAccount against Shutdown and Cancel
    int m_nAuthErrorDelay;
    bool m_bLoggedOut = false;
    CIMAP4PendingMessage m_message;
};
