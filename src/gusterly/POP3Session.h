// A POP3 session: one thread per client connection, from the greeting with its APOP time
// stamp through the AUTHORIZATION and TRANSACTION states to QUIT.
#pragma once
#include <functional>

#include "common/ByteSink.h"
#include <cstdint>
#include <cstddef>

#include "common/ConnectionThread.h"
#include "gusterly/POP3Account.h"
#include "kvl/CSimpleString.h"

class CPOP3Service;

enum class EPOP3State {
    Authorization,  // greeted, not logged in
    Transaction,    // logged in, the maildrop locked
    Ended,          // QUIT or a fatal error: the loop stops
};

class CPOP3Session : public CConnectionThread {
public:
    // Failed logins one connection may make; then it is closed.
    static constexpr int kMaxFailedLogins = 3;

    CPOP3Session(CServerSocket* socket, CServerService* service);
    ~CPOP3Session() override;

    // Service stop: the shut-down reply, then the connection ends; marks are dropped.
    void Shutdown() override;
    void Cancel() override;

    // What the commands use, besides the frame's Reply and ReplyFormat.
    // A reply line followed by mail text that write produces in pieces, dot-stuffed and
    // ended by the dot line, sent as it comes; the line goes out with the first piece, so
    // the client does not wait for a lone reply line to be acknowledged. Returns the bytes
    // sent after the reply line.
    std::size_t ReplyWithMailText(const char* line, const std::function<void(IByteSink&)>& write);
    // One line of an AUTH dialogue; false when the connection closed. Logged censored.
    bool ReadLine(KVL::CString& line);

    EPOP3State GetState() const { return m_state; }
    void SetLoggedIn();
    // The loop stops after the current command.
    void End();
    // Counts a failed login and waits the failed-login delay; true when the connection
    // has used up its attempts (the caller replies, then the session ends).
    bool OnLoginFailed();

    CPOP3Account& GetAccount() { return m_account; }
    CPOP3Service& GetPOP3Service();
    const KVL::CString& GetUser() const { return m_strUser; }
    void SetUser(const KVL::CString& user) { m_strUser = user; }
    const KVL::CString& GetTimestamp() const { return m_strTimestamp; }
    KVL::IIPAddress* GetPeerAddressObject() const { return m_peerEndPoint.m_pAddress; }
    KVL::CString GetLocalHostName() const;
    int GetDebugLogging() const { return m_nDebugLogging; }
    bool IsTrafficLogging() const { return m_nTrafficLogging != 0; }

    bool IsUnderTLS() const;
    // After "+OK": the server side of the TLS handshake (CipherProtocols); raises on failure.
    void StartTLS(const char* certificate);

protected:
    void RunSession() override;

private:
    void SendGreeting();
    void LogClientLine(const KVL::CString& line) const;
    // Drops the session's deleted marks and releases the maildrop.
    void DropMaildrop();

    EPOP3State m_state = EPOP3State::Authorization;
    int m_nAuthErrorDelay;
    int m_nTrafficLogging;
    int m_nFailedLogins = 0;
    CPOP3Account m_account;
    KVL::CString m_strUser;
    KVL::CString m_strTimestamp;
};
