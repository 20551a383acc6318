// TLS sockets on OpenSSL. The engine works on memory buffers: every byte to or from the peer
// passes through the plain socket's Receive and Send, so the time-outs, error numbers and
// partial sends of CSocket hold for TLS too, and no lock is held while waiting on the socket.
#include "kvl/CSecureSocket.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kvl/CCertificateCheck.h"
#include "kvl/CCertificateStore.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace KVL {

namespace {
// Limits the read-and-feed rounds of one Receive. After that many rounds without plaintext,
// Receive logs and returns 0, as if the peer had closed.
constexpr int MAX_RECEIVE_PASSES = 1000;
constexpr int RECORD_PAYLOAD = 16384;          // most plaintext one TLS record carries
// One Feed reads up to a full record's payload plus 2048 more bytes from the plain socket.
constexpr int RECEIVE_CHUNK = RECORD_PAYLOAD + 2048;
// Only logged, when a server's certificate has no private key; callers see SEC_E_NO_CREDENTIALS
// instead.
constexpr DWORD NTE_NO_KEY = 0x8009000D;

// The peer is checked after the handshake, by CCertificateCheck.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// True for a literal IPv4 or IPv6 address. Such a name is not sent as the TLS server name, which
// carries only host names.
bool IsAddressText(const char* name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

// The status callers see for a failure of the TLS engine.
SECURITY_STATUS MapEngineError(unsigned long error, SECURITY_STATUS fallback) {
    // Only errors from the TLS library's own code are mapped. No error at all, or one from another
    // library, gives the caller's fallback. Reasons are grouped into malformed or misplaced
    // records, protocol versions, algorithm agreement, decryption, certificates and missing
    // credentials.
    if (error == 0 || ERR_GET_LIB(error) != ERR_LIB_SSL) return fallback;
    switch (ERR_GET_REASON(error)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_LENGTH_MISMATCH:
    case SSL_R_BAD_PACKET_LENGTH:
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_BAD_RECORD_TYPE:
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
    case SSL_R_DATA_LENGTH_TOO_LONG: return SEC_E_INVALID_TOKEN;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_UNSUPPORTED_SSL_VERSION: return SEC_E_UNSUPPORTED_FUNCTION;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
    case SSL_R_NO_SUITABLE_KEY_SHARE:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY: return SEC_E_ALGORITHM_MISMATCH;
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_DECRYPTION_FAILED:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
    case SSL_R_TLSV1_ALERT_DECRYPTION_FAILED:
    case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC: return SEC_E_DECRYPT_FAILURE;
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA: return SEC_E_CERT_UNKNOWN;
    case SSL_R_NO_CERTIFICATE_SET:
    case SSL_R_MISSING_RSA_CERTIFICATE: return SEC_E_NO_CREDENTIALS;
    default:
        // Any other alert the peer sent.
        if (ERR_GET_REASON(error) >= SSL_AD_REASON_OFFSET) return SEC_E_ILLEGAL_MESSAGE;
        return fallback;
    }
}
}  // namespace

CSecureSocket::CSecureSocket() { InstallSecurityStatusTexts(); }

// Close can throw from the plain socket. The destructor swallows that and still frees the TLS
// session.
CSecureSocket::~CSecureSocket() {
    try {
        Close();
    } catch (...) {
    }
    DeleteContext();
}

// Only records the settings; no handshake happens until a connection exists. m_bSecure here marks
// whether connections will use TLS.
void CSecureSocket::Create(unsigned short port, const char* host, bool secure, const char* certificate,
                           const CProtocolRange& protocols, int family) {
    CSocket::Create(port, host, family);
    m_bSecure = secure;
    SetCertificate(certificate);
    m_protocols = protocols;
}

// A client takes no certificate of its own, so CreateCredentials loads none for it.
void CSecureSocket::CreateClient(const char* localHost, bool secure, const CProtocolRange& protocols, int family) {
    CSocket::CreateClient(localHost, family);
    m_bSecure = secure;
    SetCertificate(nullptr);
    m_protocols = protocols;
}

// ---- credentials and handshake ----

SSL_CTX* CSecureSocket::CreateCredentials() {
    // Builds a new context for each handshake. A named certificate is looked up in the store. A
    // store failure, or a server certificate with no private key, is logged and thrown as
    // SEC_E_NO_CREDENTIALS before any context exists. The caller owns the returned context.
    std::unique_ptr<CCertificate> certificate;
    if (!m_strCertificate.IsEmpty()) {
        DWORD error = 0;
        try {
            CCertificateStore store;
            store.Open();
            certificate.reset(store.Find(m_strCertificate));
            if (m_bServer && certificate->GetPrivateKey() == nullptr) error = NTE_NO_KEY;
        } catch (const CCertificateException& e) {
            error = e.GetError();
        }
        if (error != 0) {
            GetLogger().Error("CSecureSocket::CreateCredentials: certificate \"%s\" not usable, error 0x%08X",
                              m_strCertificate.GetBuffer(), error);
            ThrowSecurityException(__LINE__, SEC_E_NO_CREDENTIALS);
        }
    }
    SSL_CTX* ctx = SSL_CTX_new(m_bServer ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) ThrowSecurityException(__LINE__, SEC_E_INSUFFICIENT_MEMORY);
    bool ok = true;
    // A zero bound leaves the library's default minimum or maximum version in place.
    if (m_protocols.m_nMinVersion) ok = ok && SSL_CTX_set_min_proto_version(ctx, m_protocols.m_nMinVersion);
    if (m_protocols.m_nMaxVersion) ok = ok && SSL_CTX_set_max_proto_version(ctx, m_protocols.m_nMaxVersion);
    // The certificate and its chain are installed only when it has a private key, so a client
    // certificate without one is found but not used.
    if (certificate && certificate->GetPrivateKey())
        ok = ok && SSL_CTX_use_cert_and_key(ctx, certificate->GetX509(), certificate->GetPrivateKey(),
                                            certificate->GetChain(), 1) == 1;
    // Credentials are built per connection, so nothing could ever be resumed.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    // A server asked to verify requests the client's certificate but accepts whatever arrives, so
    // the handshake never fails on it and CheckPeer judges it afterwards. Clients always use
    // SSL_VERIFY_NONE and likewise rely on CheckPeer.
    if (m_bServer && m_bVerifyPeer)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &AcceptAnyCertificate);
    else
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // If any setting failed, the context is freed and the error queue cleared, so a later
    // RaiseTlsError does not report these errors.
    if (!ok) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        GetLogger().Error("CSecureSocket::CreateCredentials: certificate \"%s\" not usable, error 0x%08X",
                          m_strCertificate.GetBuffer(), static_cast<unsigned>(SEC_E_NO_CREDENTIALS));
        ThrowSecurityException(__LINE__, SEC_E_NO_CREDENTIALS);
    }
    return ctx;
}

// The flags are set only after the handshake and check have returned, so a throw leaves them as
// they were. A server checks its peer with no name.
bool CSecureSocket::Negotiate(const char* serverName) {
    if (m_bServer) {
        Handshake(nullptr);
        if (m_bVerifyPeer) CheckPeer(nullptr);
    } else {
        ClientNegotiate(serverName);
    }
    m_bSecure = true;
    m_bSessionUp = true;
    return true;
}

void CSecureSocket::ClientNegotiate(const char* serverName) {
    // The peer is checked against the name the caller gave, which may be null.
    Handshake(serverName);
    if (m_bVerifyPeer) CheckPeer(serverName);
}

void CSecureSocket::NegotiateIfSecure() {
    if (m_bSecure) Negotiate(nullptr);
}

namespace {

std::int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Times one handshake or Receive as a whole with the socket's time-out while it lives,
// unless a call already is.
class CSecureSocket::CWholeCall {
public:
    // A negative time-out means no limit. Only the first call to claim m_callThread sets the
    // deadline. A nested call on the same thread, or a call on another thread while one is timed,
    // finds the claim taken and times nothing. Example: a 30-second time-out sets the deadline
    // 30000 ms from now.
    explicit CWholeCall(CSecureSocket& socket) : m_socket(socket) {
        int timeout = socket.GetTimeout();
        if (timeout < 0) return;
        std::thread::id none;
        if (!socket.m_callThread.compare_exchange_strong(none, std::this_thread::get_id())) return;
        socket.m_nCallDeadline.store(SteadyMilliseconds() + static_cast<std::int64_t>(timeout) * 1000);
        m_bTimed = true;
    }
    // Only the object that made the claim clears the deadline and releases the claim.
    ~CWholeCall() {
        if (!m_bTimed) return;
        m_socket.m_nCallDeadline.store(0);
        m_socket.m_callThread.store(std::thread::id());
    }
    CWholeCall(const CWholeCall&) = delete;
    CWholeCall& operator=(const CWholeCall&) = delete;

private:
    CSecureSocket& m_socket;
    bool m_bTimed = false;
};

// Returns the milliseconds left of the timed call to the thread that owns it, never negative: a
// deadline already passed gives 0. Any other thread gets -1.
std::int64_t CSecureSocket::GetWaitLimit() {
    if (m_callThread.load() != std::this_thread::get_id()) return -1;
    std::int64_t left = m_nCallDeadline.load() - SteadyMilliseconds();
    return left > 0 ? left : 0;
}

void CSecureSocket::Handshake(const char* serverName) {
    CWholeCall timed(*this);
    // Any previous session and any input the plain socket buffered are dropped first, so a new
    // handshake never reads bytes of an old one.
    DeleteContext();
    m_bSessionUp = false;
    DropReceivedInput();
    // Credentials are built outside the state lock. If building them throws, no session has been
    // created yet.
    SSL_CTX* ctx = CreateCredentials();
    {
        std::lock_guard<std::mutex> state(m_stateLock);
        m_pSsl = SSL_new(ctx);
        SSL_CTX_free(ctx);  // the session holds its own reference
        m_pIn = BIO_new(BIO_s_mem());
        m_pOut = BIO_new(BIO_s_mem());
        // Before SSL_set_bio the three objects are freed one by one. The free functions accept
        // null, so whichever ones were created get released.
        if (m_pSsl == nullptr || m_pIn == nullptr || m_pOut == nullptr) {
            BIO_free(m_pIn);
            BIO_free(m_pOut);
            SSL_free(m_pSsl);
            m_pSsl = nullptr;
            m_pIn = m_pOut = nullptr;
            ThrowSecurityException(__LINE__, SEC_E_INSUFFICIENT_MEMORY);
        }
        // From here the session owns both memory buffers, and freeing the session frees them.
        SSL_set_bio(m_pSsl, m_pIn, m_pOut);
        if (m_bServer) {
            SSL_set_accept_state(m_pSsl);
        } else {
            SSL_set_connect_state(m_pSsl);
            if (serverName && *serverName && !IsAddressText(serverName))
                SSL_set_tlsext_host_name(m_pSsl, serverName);
        }
        // Cleared so that Send works on the new session even after an earlier close notification.
        m_bSessionEnded = false;
    }
    try {
        for (;;) {
            std::vector<char> out;
            int result, error;
            {
                std::lock_guard<std::mutex> state(m_stateLock);
                ERR_clear_error();
                // Each step runs under the state lock and collects what the engine wants sent. The
                // socket send happens after that lock is released, under the send lock, so only
                // the send lock is held while the wire blocks.
                result = SSL_do_handshake(m_pSsl);
                error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_pSsl, result);
                TakeOutput(out);
            }
            if (!out.empty()) {
                // An alert explaining a failure goes out too, but its send may fail.
                try {
                    std::lock_guard<std::mutex> send(m_sendLock);
                    CSocket::Send(out.data(), static_cast<int>(out.size()), 0);
                } catch (const CSocketException&) {
                    // A send failure is rethrown only when the handshake step succeeded or is
                    // merely waiting. When the engine has already failed, its own error is raised
                    // instead.
                    if (error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ) throw;
                }
            }
            if (error == SSL_ERROR_NONE) break;
            if (error != SSL_ERROR_WANT_READ) RaiseTlsError(__LINE__, error, SEC_E_INTERNAL_ERROR);
            // On WANT_READ, one more chunk from the socket is fed to the engine and the step
            // repeats. Feed returns 0 when the socket gave nothing or the session is gone.
            if (Feed(0) == 0) {
                // The peer closed the connection in the middle of the handshake.
                ThrowSecurityException(__LINE__, m_bServer ? SEC_E_INCOMPLETE_MESSAGE : SEC_E_INTERNAL_ERROR);
            }
        }
    } catch (...) {
        // On any failure the half-built session is freed before the exception leaves.
        DeleteContext();
        throw;
    }
}

void CSecureSocket::CheckPeer(const char* serverName) {
    X509* peer = nullptr;
    STACK_OF(X509)* chain = nullptr;
    {
        std::lock_guard<std::mutex> state(m_stateLock);
        if (m_pSsl) {
            // SSL_get1_peer_certificate takes a reference, released after verifying, while the
            // chain stays owned by the session. The state lock is released before verification
            // runs.
            peer = SSL_get1_peer_certificate(m_pSsl);
            chain = SSL_get_peer_cert_chain(m_pSsl);  // held by the session
        }
    }
    SECURITY_STATUS status = VerifyCertificate(peer, chain, serverName);
    X509_free(peer);
    // A negative status fails the connection unless OnCertificateError accepts it. This class's
    // version logs and refuses, and the session is freed before the throw.
    if (status < 0 && !OnCertificateError(status)) {
        DeleteContext();
        ThrowSecurityException(__LINE__, status);
    }
}

SECURITY_STATUS CSecureSocket::VerifyCertificate(X509* certificate, STACK_OF(X509)* chain, const char* serverName) {
    return CCertificateCheck::Verify(certificate, chain, serverName, m_bServer);
}

bool CSecureSocket::OnCertificateError(SECURITY_STATUS status) {
    GetLogger().Error("CSecureSocket::VerifyCertificate returned 0x%08X", static_cast<unsigned>(status));
    return false;
}

void CSecureSocket::RaiseTlsError(int line, int sslError, SECURITY_STATUS fallback) {
    // Logs the most recent queued engine error at debug level. Its reason is mapped only for
    // SSL_ERROR_SSL; other kinds, such as a system-call error, get the fallback. The queue is
    // cleared before throwing, so the next operation starts with it empty.
    unsigned long error = ERR_peek_last_error();
    if (error != 0) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        GetLogger().Log(LOG_LEVEL_DEBUG, "TLS engine: %s", text);
    }
    SECURITY_STATUS status = sslError == SSL_ERROR_SSL ? MapEngineError(error, fallback) : fallback;
    ERR_clear_error();
    ThrowSecurityException(line, status);
}

// ---- moving bytes ----

void CSecureSocket::TakeOutput(std::vector<char>& out) {
    // Appends everything pending in the output buffer; callers hold the state lock. If BIO_read
    // returns fewer bytes or an error, the vector shrinks to what was actually read.
    if (m_pOut == nullptr) return;
    size_t pending = BIO_ctrl_pending(m_pOut);
    if (pending == 0) return;
    size_t old = out.size();
    out.resize(old + pending);
    int n = BIO_read(m_pOut, out.data() + old, static_cast<int>(pending));
    out.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
}

void CSecureSocket::FlushOutput(int flags) {
    // The send lock is taken before the state lock, the same order Send and SendCloseNotify use. A
    // path taking them the other way round could deadlock against these.
    std::lock_guard<std::mutex> send(m_sendLock);
    std::vector<char> out;
    {
        std::lock_guard<std::mutex> state(m_stateLock);
        TakeOutput(out);
    }
    if (!out.empty()) CSocket::Send(out.data(), static_cast<int>(out.size()), flags);
}

int CSecureSocket::Feed(int flags) {
    // The plain socket is read with no lock held, and the state lock is taken only to append the
    // bytes to the engine's input. Returns 0 when the socket yields nothing or the session was
    // freed while waiting.
    char buffer[RECEIVE_CHUNK];
    int n = CSocket::Receive(buffer, sizeof buffer, flags);
    if (n <= 0) return 0;
    std::lock_guard<std::mutex> state(m_stateLock);
    if (m_pIn == nullptr) return 0;  // the session was ended meanwhile
    BIO_write(m_pIn, buffer, n);
    return n;
}

int CSecureSocket::Receive(char* buffer, int length, int flags) {
    if (!m_bSecure) return CSocket::Receive(buffer, length, flags);
    if (length == 0) return 0;
    // A negative length is refused with error 87 before any state is touched.
    if (length < 0) ThrowSocketException("KVL/CSecureSocket", __LINE__, 87);
    // The whole Receive, every Feed included, runs against one deadline when it is the first timed
    // call.
    CWholeCall timed(*this);
    for (int pass = 0; pass < MAX_RECEIVE_PASSES; ++pass) {
        size_t got = 0;
        int error;
        bool pendingOutput;
        {
            std::lock_guard<std::mutex> state(m_stateLock);
            if (m_pSsl == nullptr) ThrowSecurityException(__LINE__, SEC_E_INVALID_HANDLE);
            ERR_clear_error();
            int result = SSL_read_ex(m_pSsl, buffer, static_cast<size_t>(length), &got);
            error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_pSsl, result);
            // Reading can make the engine produce records of its own, and these are flushed before
            // the result is acted on.
            pendingOutput = BIO_ctrl_pending(m_pOut) > 0;
        }
        if (pendingOutput) {
            // Replies of the engine (a key update, a renegotiation step, an alert).
            try {
                FlushOutput(flags);
            } catch (const CSocketException&) {
                // As in the handshake, a send failure is swallowed when the read itself failed, so
                // the read's own error is raised.
                if (error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ) throw;
            }
        }
        switch (error) {
        case SSL_ERROR_NONE: return static_cast<int>(got);
        case SSL_ERROR_ZERO_RETURN: return 0;  // the peer's close notification
        case SSL_ERROR_WANT_READ:
            // Feed returning 0 means the connection closed or the session was freed, and Receive
            // reports 0, the same as for a close notification.
            if (Feed(flags) == 0) return 0;
            break;
        default: RaiseTlsError(__LINE__, error, SEC_E_DECRYPT_FAILURE);
        }
    }
    GetLogger().Error("CSecureSocket::Receive had too many loops");
    return 0;
}

// True when bytes already taken from the socket are waiting, either decrypted in the engine or
// still raw in the input buffer. Raw bytes may not yet make up a whole record.
bool CSecureSocket::HasBufferedInput() const {
    if (!m_bSecure) return false;
    std::lock_guard<std::mutex> state(m_stateLock);
    if (m_pSsl == nullptr) return false;
    return SSL_pending(m_pSsl) > 0 || (m_pIn != nullptr && BIO_ctrl_pending(m_pIn) > 0);
}

int CSecureSocket::Send(const char* buffer, int length, int flags) {
    if (!m_bSecure) return CSocket::Send(buffer, length, flags);
    if (length < 0) ThrowSocketException("KVL/CSecureSocket", __LINE__, 87);
    // The send lock is held for the whole call, so records from two threads never interleave on
    // the wire.
    std::lock_guard<std::mutex> send(m_sendLock);
    int offset = 0;
    // One record at a time: each is sent completely before the next is made.
    while (offset < length) {
        // Example: 40000 bytes go out as records of 16384, 16384 and 7232 bytes.
        int chunk = std::min(RECORD_PAYLOAD, length - offset);
        std::vector<char> out;
        int error;
        {
            std::lock_guard<std::mutex> state(m_stateLock);
            if (m_pSsl == nullptr) ThrowSecurityException(__LINE__, SEC_E_INVALID_HANDLE);
            ERR_clear_error();
            size_t written = 0;
            // After a close notification the session stays open for reading but refuses to write.
            if (m_bSessionEnded) ThrowSecurityException(__LINE__, SEC_E_CONTEXT_EXPIRED);
            int result = SSL_write_ex(m_pSsl, buffer + offset, static_cast<size_t>(chunk), &written);
            error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_pSsl, result);
            TakeOutput(out);
        }
        // Whatever the engine produced is sent before the error is judged, so an alert goes out
        // too. A send failure propagates at once.
        if (!out.empty()) CSocket::Send(out.data(), static_cast<int>(out.size()), flags);
        if (error == SSL_ERROR_NONE) {
            offset += chunk;
        } else if (error == SSL_ERROR_WANT_READ) {
            // The peer asked for a renegotiation: its messages must be read before writing on.
            if (Feed(flags) == 0) ThrowSocketException("KVL/CSecureSocket", __LINE__, 10053);
        } else {
            RaiseTlsError(__LINE__, error, SEC_E_ENCRYPT_FAILURE);
        }
    }
    return length;
}

// ---- ending a session ----

// The session stays for reading: what the peer sends until its own close notification
// is still delivered (the socket is only half closed). Close frees it.
void CSecureSocket::SendCloseNotify(bool fromOtherThread) {
    // From another thread only try_lock is used. If a Send holds the lock, no close notification
    // is sent at all.
    std::unique_lock<std::mutex> send(m_sendLock, std::defer_lock);
    if (fromOtherThread) {
        // A thread blocked in Send holds the wire; its record must not be cut by ours.
        if (!send.try_lock()) return;
    } else {
        send.lock();
    }
    std::vector<char> out;
    {
        std::lock_guard<std::mutex> state(m_stateLock);
        if (m_pSsl == nullptr) return;
        ERR_clear_error();
        // The result of SSL_shutdown and any errors are ignored; only its output matters. The
        // flags mark the session ended so that Send refuses from now on.
        SSL_shutdown(m_pSsl);
        ERR_clear_error();
        TakeOutput(out);
        m_bSessionUp = false;
        m_bSessionEnded = true;
    }
    try {
        if (!out.empty()) CSocket::Send(out.data(), static_cast<int>(out.size()), 0);
    } catch (const CSocketException&) {
        // On a send failure the send lock is released and the session freed before the error
        // propagates.
        send.unlock();
        DeleteContext();
        throw;
    }
}

void CSecureSocket::DeleteContext() {
    // With no session SSL_free does nothing, so Handshake, CheckPeer, SendCloseNotify, Close and
    // the destructor may each call this, one after another.
    std::lock_guard<std::mutex> state(m_stateLock);
    SSL_free(m_pSsl);  // frees both buffers
    m_pSsl = nullptr;
    m_pIn = m_pOut = nullptr;
}

bool CSecureSocket::Shutdown(int how) {
    // Shutdown may run while another thread sends, so it takes the try-lock path. The plain
    // shutdown happens either way.
    if (m_bSecure && m_bSessionUp) SendCloseNotify(true);
    return CSocket::Shutdown(how);
}

void CSecureSocket::Close() {
    // Socket and security errors of the close notification are ignored so the socket always
    // closes. The session is freed after the plain socket.
    if (m_bSecure && m_bSessionUp) {
        try {
            SendCloseNotify(false);
        } catch (const CSocketException&) {
        } catch (const CSecurityException&) {
        }
    }
    CSocket::Close();
    DeleteContext();
}

// ---- connecting and accepting ----

void CSecureSocket::Listen(int backlog) {
    // A listening socket acts as a server and turns peer verification off. Accepted sockets copy
    // the listener's flag.
    m_bServer = true;
    m_bVerifyPeer = false;
    CSocket::Listen(backlog);
}

void CSecureSocket::AcceptRaw(CSecureSocket& out, sockaddr* address, socklen_t* length) {
    // The accepted socket inherits the listener's role, TLS use, verification, certificate and
    // protocols. It then shakes hands before AcceptRaw returns, so handshake errors reach the
    // accepting caller.
    CSocket::AcceptRaw(out, address, length);
    out.m_bServer = true;
    out.m_bSecure = m_bSecure;
    out.m_bVerifyPeer = m_bVerifyPeer;
    out.m_strCertificate = m_strCertificate;
    out.m_protocols = m_protocols;
    out.NegotiateIfSecure();
}

void CSecureSocket::Accept(CSecureSocket& out, CSocketEndPoint& peer) {
    sockaddr_storage sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t length = sizeof sa;
    AcceptRaw(out, reinterpret_cast<sockaddr*>(&sa), &length);
    peer.Clear();
    peer.SetAddress(reinterpret_cast<const sockaddr*>(&sa));
}

void CSecureSocket::Connect(const sockaddr* address, socklen_t length) {
    // When CSocket::Connect(host, port) calls back through this address form, or when TLS is off,
    // only the plain connect runs. The handshake is left to the named overload.
    if (m_bConnectingByName || !m_bSecure) {
        CSocket::Connect(address, length);
        return;
    }
    // The name the caller meant is the address itself; a name from reverse DNS would let
    // whoever controls that zone choose what the certificate is checked against.
    char host[NI_MAXHOST] = "";
    // NI_NUMERICHOST gives the address as text, which IsAddressText recognises. So no server name
    // is sent, and the certificate is checked against that address text.
    if (address == nullptr || getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        ThrowSocketException("KVL/CSecureSocket", __LINE__, 11001);
    Connect(address, length, host);
}

void CSecureSocket::Connect(const char* host, int port) { Connect(host, port, host); }

void CSecureSocket::Connect(const sockaddr* address, socklen_t length, const char* serverName) {
    CSocket::Connect(address, length);
    // m_bSessionUp is set only after the handshake and the check succeed.
    if (m_bSecure) {
        ClientNegotiate(serverName);
        m_bSessionUp = true;
    }
}

void CSecureSocket::Connect(const char* host, int port, const char* serverName) {
    // CSocket resolves the host and connects through the address form, which must not
    // shake hands on its own.
    m_bConnectingByName = true;
    // The flag is cleared on both paths, so a failed connect does not make a later address-form
    // Connect skip its handshake.
    try {
        CSocket::Connect(host, port);
    } catch (...) {
        m_bConnectingByName = false;
        throw;
    }
    m_bConnectingByName = false;
    if (m_bSecure) {
        ClientNegotiate(serverName);
        m_bSessionUp = true;
    }
}

// ---- names ----

CSimpleString CSecureSocket::GetProtocolName() const {
    std::lock_guard<std::mutex> state(m_stateLock);
    // Empty until the handshake has finished. A version outside the listed ones gives UNKNOWN.
    if (m_pSsl == nullptr || !SSL_is_init_finished(m_pSsl)) return CSimpleString();
    switch (SSL_version(m_pSsl)) {
    case SSL3_VERSION: return "SSLv3";
    case TLS1_VERSION: return "TLSv1";
    case TLS1_1_VERSION: return "TLSv1.1";
    case TLS1_2_VERSION: return "TLSv1.2";
    case TLS1_3_VERSION: return "TLSv1.3";
    default: return "UNKNOWN";
    }
}

CSimpleString CSecureSocket::GetCipherName() const {
    std::lock_guard<std::mutex> state(m_stateLock);
    if (m_pSsl == nullptr) return CSimpleString();
    const SSL_CIPHER* cipher = SSL_get_current_cipher(m_pSsl);
    return cipher ? ShortCipherName(SSL_CIPHER_standard_name(cipher)) : CSimpleString();
}

// A null name, or one with no underscore, gives empty. Otherwise it keeps the text after the first
// underscore, so TLS_AES_256_GCM_SHA384 starts from AES_256_GCM_SHA384. Then _WITH_ is replaced by
// an underscore and underscores by hyphens.
CSimpleString CSecureSocket::ShortCipherName(const char* standardName) {
    if (standardName == nullptr) return CSimpleString();
    const char* underscore = std::strchr(standardName, '_');
    if (underscore == nullptr) return CSimpleString();
    return CSimpleString(underscore + 1).Replace("_WITH_", "_").Replace("_", "-");
}

}  // namespace KVL
