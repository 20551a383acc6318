// TCP socket with TLS (OpenSSL) for both roles: implicit TLS on connect or accept, or a
// plain connection turned into TLS in place (STARTTLS). Plain until a session is up; then
// Receive and Send decrypt and encrypt, with the plain socket's time-outs: a handshake and
// each Receive end within the time-out however many reads they take.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <openssl/types.h>
#include <thread>
#include <vector>

#include "kvl/CProtocolRange.h"
#include "kvl/CSimpleString.h"
#include "kvl/CSocket.h"
#include "kvl/SecurityStatus.h"

struct stack_st_X509;

namespace KVL {

class CSecureSocket : public CSocket {
public:
    CSecureSocket();
    // Close with every exception dropped; never throws.
    ~CSecureSocket() override;

    // CSocket::Create, then the TLS settings: secure (TLS wanted: negotiated in Connect, or in
    // the accept of a listener), the certificate name ("Certificate" setting; null or empty:
    // none) and the protocol range ("CipherProtocols").
    void Create(unsigned short port, const char* host, bool secure, const char* certificate,
                const CProtocolRange& protocols, int family = AF_INET);
    using CSocket::Create;
    // CSocket::CreateClient, then the TLS settings as Create sets them.
    void CreateClient(const char* localHost, bool secure, const CProtocolRange& protocols, int family);

    // The TLS handshake of the socket's role on the connected socket, complete within the
    // socket's time-out (10053 when it is not), then the peer check
    // (client role: against serverName, the host the caller meant; null fails the check
    // unless verification is off). Before the handshake, DropReceivedInput lets a derived
    // class forget bytes it buffered, so nothing sent in clear counts as protected input.
    // Returns true; failures raise CSecurityException or CSocketException, and leave no
    // TLS session behind.
    bool Negotiate(const char* serverName = nullptr);
    // Negotiate without server name when TLS is wanted (what an accept runs on the new socket).
    virtual void NegotiateIfSecure();

    // Accepts as CSocket does; out gets the server role and this listener's TLS settings,
    // then runs its NegotiateIfSecure.
    virtual void AcceptRaw(CSecureSocket& out, sockaddr* address, socklen_t* length);
    virtual void Accept(CSecureSocket& out, CSocketEndPoint& peer);
    using CSocket::Accept;
    using CSocket::AcceptRaw;

    // With a session up, sends the close notification first (dropping its failures); then
    // closes the descriptor and frees the TLS session.
    void Close() override;
    // Connect, then with TLS wanted the client handshake. Without a server name the peer is
    // checked against the host text, or against the numeric address connected to.
    void Connect(const sockaddr* address, socklen_t length) override;
    void Connect(const char* host, int port) override;
    virtual void Connect(const sockaddr* address, socklen_t length, const char* serverName);
    virtual void Connect(const char* host, int port, const char* serverName);
    // Server role, no peer verification, then listen.
    void Listen(int backlog) override;
    // Decrypted bytes once a session is up: 0 when the peer sent its close notification or
    // closed the connection; bytes of a record that did not fit are served by the next calls.
    // 10053 when no byte could be decrypted within the time-out.
    int Receive(char* buffer, int length, int flags = 0) override;
    // With a session up, the close notification first (its failures are raised; skipped
    // while another thread is in the middle of a Send); then shutdown(2) in the direction asked.
    bool Shutdown(int how = SHUT_RDWR) override;
    // Every byte is encrypted and sent, or an exception is raised; returns length.
    int Send(const char* buffer, int length, int flags = 0) override;
    using CSocket::Send;

    // Received bytes the TLS engine holds (decrypted or not yet decrypted), which a poll of
    // the connection does not see.
    bool HasBufferedInput() const;

    // A rejected peer certificate: logs the status and returns false (reject); a derived
    // class may return true to accept the peer anyway.
    virtual bool OnCertificateError(SECURITY_STATUS status);
    // The peer check (see CCertificateCheck): 0 accepts, a negative status rejects.
    SECURITY_STATUS VerifyCertificate(X509* certificate, struct stack_st_X509* chain, const char* serverName);

    // "TLSv1.2", "TLSv1.3", ...; empty without a session.
    CSimpleString GetProtocolName() const;
    // The cipher suite in short form ("ECDHE-RSA-AES-256-GCM-SHA384"); empty without a session.
    CSimpleString GetCipherName() const;

    // Settings; the owner sets them before a STARTTLS negotiation.
    bool IsSecure() const { return m_bSecure; }
    void SetSecure(bool secure) { m_bSecure = secure; }
    bool IsSessionUp() const { return m_bSessionUp.load(); }
    bool IsServer() const { return m_bServer; }
    void SetServer(bool server) { m_bServer = server; }
    const CSimpleString& GetCertificate() const { return m_strCertificate; }
    void SetCertificate(const char* name) { m_strCertificate = name ? name : ""; }
    const CProtocolRange& GetProtocols() const { return m_protocols; }
    void SetProtocols(const CProtocolRange& protocols) { m_protocols = protocols; }
    bool GetVerifyPeer() const { return m_bVerifyPeer; }
    void SetVerifyPeer(bool verify) { m_bVerifyPeer = verify; }

    // "ECDHE-RSA-AES-256-GCM-SHA384" from "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384".
    static CSimpleString ShortCipherName(const char* standardName);

protected:
    // Called by Negotiate just before the handshake: a derived class that keeps received
    // bytes in a buffer of its own drops them here.
    virtual void DropReceivedInput() {}
    // During a handshake or a Receive, what is left of the time-out for the whole of it in
    // the thread that runs it: a peer sending a byte now and then must not hold the
    // connection for ever.
    std::int64_t GetWaitLimit() override;

private:
    // The credentials of the socket's role: certificate, chain and key, protocol range.
    SSL_CTX* CreateCredentials();
    void Handshake(const char* serverName);
    void CheckPeer(const char* serverName);
    void ClientNegotiate(const char* serverName);
    void SendCloseNotify(bool fromOtherThread);
    void DeleteContext();
    // Moves what the TLS engine wants sent to out (state lock held).
    void TakeOutput(std::vector<char>& out);
    // Sends what the TLS engine has queued (for alerts and replies produced while reading).
    void FlushOutput(int flags);
    // Reads what the socket has (waiting within the time-out and GetWaitLimit) into the
    // engine; 0 when the peer closed.
    int Feed(int flags);
    [[noreturn]] void RaiseTlsError(int line, int sslError, SECURITY_STATUS fallback);

    bool m_bSecure = false;
    bool m_bServer = false;
    CSimpleString m_strCertificate;
    CProtocolRange m_protocols;
    bool m_bVerifyPeer = true;
    bool m_bConnectingByName = false;

    // m_sendLock orders records on the wire (held from encrypting to the last byte sent);
    // m_stateLock guards the TLS engine and is never held while waiting on the socket.
    // Order: m_sendLock before m_stateLock.
    mutable std::mutex m_sendLock;
    mutable std::mutex m_stateLock;
    SSL* m_pSsl = nullptr;
    BIO* m_pIn = nullptr;   // received TLS bytes for the engine (owned by m_pSsl)
    BIO* m_pOut = nullptr;  // TLS bytes the engine wants sent (owned by m_pSsl)
    std::atomic<bool> m_bSessionUp{false};
    // The time-out bounds a handshake and a Receive as a whole, not each of the reads they
    // take: the end of the call in progress (milliseconds of the steady clock) and the
    // thread that runs it (none: no call is timed). Another thread's calls are not held to it.
    class CWholeCall;
    std::atomic<std::int64_t> m_nCallDeadline{0};
    std::atomic<std::thread::id> m_callThread{};
    std::atomic<bool> m_bSessionEnded{false};  // our close notification went out
};

}  // namespace KVL
