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
    // allowExpunge the EXPUNGEs), appended to out.
    void AppendUpdates(std::string& out, bool allowExpunge);
    // Sends bytes that may hold literal data; logged (first line only) with DebugLogging.
    void SendData(const std::string& data);
    // Sends what write produces, a piece at a time as it comes (literal data of a mail:
    // never held whole, not logged). A client that does not read holds the session at the
    // pace, not the mail in memory.
    void SendPieces(const std::function<void(IByteSink&)>& write);
    // One line of an AUTHENTICATE exchange or of IDLE; false when the connection closed.
    // Logged censored unless shown is set.
    bool ReadLine(KVL::CString& line, bool shown);
    // APPEND's message literal that the current command line announced and nobody read
    // yet (see CIMAP4CommandText); the command takes it with TakePendingMessage.
    bool HasPendingMessage() const { return m_bMessagePending; }
    std::uint64_t GetPendingMessageSize() const { return m_nMessageSize; }
    bool IsPendingMessageNonSync() const { return m_bMessageNonSync; }
    void TakePendingMessage() { m_bMessagePending = false; }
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
    // A refused APPEND: a non-synchronizing literal is on its way and is skipped.
    void DropPendingMessage();
    void LogCommand(const CIMAP4CommandText& command);

    CIMAP4Account* m_pAccount = nullptr;
    CIMAP4MailboxWrapper* m_pView = nullptr;
    KVL::CCriticalSection m_lock;  // guards m_pAccount against Shutdown and Cancel
    int m_nAuthErrorDelay;
    bool m_bLoggedOut = false;
    bool m_bMessagePending = false;
    std::uint64_t m_nMessageSize = 0;
    bool m_bMessageNonSync = false;
};
