// Accepted connections and listeners of the server framework.
#include "common/ServerSocket.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "kvl/CLogger.h"
#include "kvl/CProtocolRange.h"

namespace {

// Source name passed with __LINE__ to the log lines and the socket exceptions raised in this file.
constexpr const char* kSource = "Common/ServerSocket";

// Process-wide source of connection ids: fetch_add hands out 0, 1, 2, … to concurrent accepts
// without a lock, and unsigned arithmetic wraps back to 0 after the maximum.
std::atomic<unsigned> g_nNextConnectionId{0};

// Lets the file overload of ReceiveMail reuse the sink overload; it holds only a reference, so the
// file must outlive the sink.
class CFileSink : public IDataSink {
public:
    explicit CFileSink(KVL::CFile& file) : m_file(file) {}
    void WriteData(const char* data, int length) override { m_file.Write(data, length); }

private:
    KVL::CFile& m_file;
};

class CArraySink : public IDataSink {
public:
    explicit CArraySink(KVL::CArray<std::uint8_t>& array) : m_array(array) {}
    // Appends behind the current end: an array of 10 bytes given 5 grows to 15, and the new bytes
    // land at indexes 10 to 14.
    void WriteData(const char* data, int length) override {
        int at = m_array.GetSize();
        m_array.SetSize(at + length);
        std::memcpy(m_array.GetData() + at, data, static_cast<size_t>(length));
    }

private:
    KVL::CArray<std::uint8_t>& m_array;
};

}  // namespace

// Returns the counter's value before the increment.
unsigned CServerSocket::NextConnectionId() { return g_nNextConnectionId.fetch_add(1); }

// The reader is given this socket as its byte source, so every read it makes goes through
// ReceiveBytes; the id stays 0 until AcceptConnection assigns one.
CServerSocket::CServerSocket(int bufferSize) : m_nId(0), m_reader(*this, bufferSize) {}

// A destructor must not throw, so a library exception from closing is dropped here.
CServerSocket::~CServerSocket() {
    try {
        Close();
    } catch (const KVL::CException&) {
    }
}

// The protocol reader's reads, paced while a command line or mail data is read.
int CServerSocket::ReceiveBytes(char* buffer, int length) { return ReceivePaced(buffer, length); }

// Holding the same mutex as Interrupt keeps the handle from being closed between Interrupt's
// IsOpen check and its shutdown call.
void CServerSocket::Close() {
    std::lock_guard<std::mutex> lock(m_mxHandle);
    KVL::CSecureSocket::Close();
}

void CServerSocket::Interrupt(int how) {
    std::lock_guard<std::mutex> lock(m_mxHandle);
    // The flag is set before shutdown wakes the blocked receive, so LogClosed already sees it when
    // that receive reports the connection closed.
    m_bInterrupted.store(true);
    // The descriptor only: the TLS state belongs to the owning thread.
    if (IsOpen()) ::shutdown(GetHandle(), how);
}

void CServerSocket::LogClosed(const char* what) {
    // A connection ended by the service's stop is not a client failure.
    if (IsInterrupted()) return;
    // Without a peer address, the message is logged without the peer.
    if (m_peerEndPoint.m_pAddress)
        KVL::GetLogger().Error("connection from [%s]:%d closed unexpectedly while receiving %s",
                               m_strPeerAddress.GetBuffer(), m_peerEndPoint.m_nPort, what);
    else
        KVL::GetLogger().Error("connection closed unexpectedly while receiving %s", what);
}

bool CServerSocket::ReceiveCommand(KVL::CString& line) { return ReceiveCommand(line, nullptr); }

bool CServerSocket::ReceiveCommand(KVL::CString& line, EReceiveResult* pResult, bool secret) {
    EReceiveResult result;
    {
        // The paced scope ends at the closing brace, so only the read itself is paced.
        CPacedRead paced(*this, EPace::Line);
        result = m_reader.ReadCommand(line);
    }
    // Stamped for every result, failures included.
    m_lastLine = std::chrono::steady_clock::now();
    if (pResult) *pResult = result;
    switch (result) {
        case EReceiveResult::Ok:
            return true;
        case EReceiveResult::Closed:
            LogClosed("command");
            return false;
        // At most the first 200 characters are shown, masked by the secret-command table unless
        // the caller marked the whole line secret.
        case EReceiveResult::LineTooLong: {
            // An over-long AUTH or PASS line is as secret as a short one.
            KVL::CString shown = secret ? KVL::CString(kCensoredLine)
                                        : MaskSecretLine(line.Left(200), m_pSecretCommands, m_nSecretCommands);
            KVL::GetLogger().Error("command line \"%s\" too long", KVL::EscapeLogText(shown).GetBuffer());
            return false;
        }
        // Every other result, BadByte among them, is logged with the peer and the result's text.
        default:
            KVL::GetLogger().Error("connection from [%s]:%d: %s", m_strPeerAddress.GetBuffer(), m_peerEndPoint.m_nPort,
                                   ReceiveResultText(result));
            return false;
    }
}

EReceiveResult CServerSocket::ReceiveLine(KVL::CString& line, int maxLength, KVL::CString* pEnd) {
    // Unlike ReceiveCommand, this read runs without a pacing scope.
    EReceiveResult result = m_reader.ReadLine(line, maxLength, pEnd);
    m_lastLine = std::chrono::steady_clock::now();
    if (result == EReceiveResult::Closed) LogClosed("command");
    return result;
}

namespace {

// Drops what it is given.
class CNullSink : public IDataSink {
public:
    void WriteData(const char*, int) override {}
};

}  // namespace

bool CServerSocket::SkipBytes(std::int64_t count) {
    // Reading into a sink that drops everything consumes the bytes; any result but Ok is logged as
    // a closed connection.
    CNullSink sink;
    if (m_reader.ReadChunk(sink, count) == EReceiveResult::Ok) return true;
    LogClosed("binary chunk");
    return false;
}

bool CServerSocket::IsInputWaiting(int timeout) {
    // Bytes already held by the reader or by the TLS engine make waiting needless; only then is
    // the descriptor polled.
    if (m_reader.GetPending() > 0 || HasBufferedInput()) return true;
    return IsReadable(timeout);
}

CServerSocket::EMailResult CServerSocket::ReceiveMail(KVL::CFile& file, std::int64_t maxSize, std::int64_t* pSize) {
    CFileSink sink(file);
    return ReceiveMail(static_cast<IDataSink&>(sink), maxSize, pSize);
}

CServerSocket::EMailResult CServerSocket::ReceiveMail(IDataSink& sink, std::int64_t maxSize, std::int64_t* pSize) {
    EReceiveResult result;
    // Exceptions raised by the sink while the data is read become WriteFailed; the pacing object
    // is destroyed during unwinding.
    try {
        CPacedRead paced(*this, EPace::Data);
        result = m_reader.ReadMail(sink, maxSize, pSize);
    } catch (const KVL::CFileException& e) {
        char text[1000];
        e.Format(text, sizeof text);
        KVL::GetLogger().Error("%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d", text,
                               e.DescribeError().c_str(),
                               e.GetLibError(), e.GetFile(), e.GetLine(), kSource, __LINE__);
        return EMailResult::WriteFailed;
    } catch (const KVL::COutOfMemoryException&) {
        KVL::GetLogger().Error("not enough memory to receive mail at %s:%d", kSource, __LINE__);
        return EMailResult::WriteFailed;
    } catch (const std::bad_alloc&) {
        KVL::GetLogger().Error("not enough memory to receive mail at %s:%d", kSource, __LINE__);
        return EMailResult::WriteFailed;
    }
    switch (result) {
        case EReceiveResult::Ok:
            return EMailResult::Ok;
        case EReceiveResult::TooLarge:
            return EMailResult::TooLarge;
        case EReceiveResult::BareLineEnd:
            KVL::GetLogger().Error("connection from [%s]:%d: bare CR or LF in mail data, mail refused",
                                   m_strPeerAddress.GetBuffer(), m_peerEndPoint.m_nPort);
            return EMailResult::BareLineEnd;
        // Closed and any other result not handled above.
        default:
            LogClosed("mail");
            return EMailResult::Closed;
    }
}

bool CServerSocket::ReceiveChunk(KVL::CArray<std::uint8_t>& array, int count) {
    // A negative count is refused before anything is read.
    if (count < 0) return false;
    CArraySink sink(array);
    try {
        // Only memory exhaustion is caught here; socket exceptions reach the caller.
        if (m_reader.ReadChunk(sink, count) == EReceiveResult::Ok) return true;
    } catch (const KVL::COutOfMemoryException&) {
        KVL::GetLogger().Error("not enough memory to receive binary chunk");
        return false;
    }
    LogClosed("binary chunk");
    return false;
}

void CServerSocket::StartTLS(const char* certificate) {
    // The role, peer verification, certificate and protocols are all set before the secure flag is
    // raised and the handshake runs.
    SetServer(true);
    SetVerifyPeer(false);
    SetCertificate(certificate);
    SetProtocols(KVL::GetCipherProtocols());
    SetSecure(true);
    Negotiate(nullptr);
}

// Nothing the client sent in clear may count as part of the protected session.
void CServerSocket::DropReceivedInput() { m_reader.Discard(); }

void CServerSocket::NegotiateAfterAccept() {
    // Runs on the session's thread, since NegotiateIfSecure does nothing during accept.
    if (IsSecure()) Negotiate(nullptr);
}

// Listeners

void CListenSocket::Open(const char* host, int port, int family) {
    // Any listener already open is closed first, so Open can be called again to rebind.
    Close();
    Create(static_cast<unsigned short>(port), host, false, nullptr, KVL::CProtocolRange(), family);
    AcceptWithoutWaiting();
    // An on flag with a zero time makes close reset the connection at once rather than wait for
    // unsent data.
    linger lg{1, 0};
    if (::setsockopt(GetHandle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
        KVL::ThrowSocketException(kSource, __LINE__, KVL::ErrnoToSocketError(errno));
}

void CListenSocket::Open(const char* host, int port, int family, const char* certificate,
                         const KVL::CProtocolRange& protocols) {
    Close();
    Create(static_cast<unsigned short>(port), host, true, certificate, protocols, family);
    AcceptWithoutWaiting();
    linger lg{1, 0};
    if (::setsockopt(GetHandle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
        KVL::ThrowSocketException(kSource, __LINE__, KVL::ErrnoToSocketError(errno));
}

// Two accept threads wait on the same listeners: the one that loses the race for a
// connection must find nothing, not block.
void CListenSocket::AcceptWithoutWaiting() {
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    int flags = ::fcntl(GetHandle(), F_GETFL);
    if (flags < 0 || ::fcntl(GetHandle(), F_SETFL, flags | O_NONBLOCK) != 0)
        KVL::ThrowSocketException(kSource, __LINE__, KVL::ErrnoToSocketError(errno));
}

CServerSocket* CListenSocket::AcceptConnection(int& port, KVL::CString& address, int bufferSize) {
    port = 0;
    address.Empty();
    // Allocated before the accept; if Accept throws, the socket is deleted and the exception
    // rethrown, otherwise the caller owns the returned object.
    auto* socket = new CServerSocket(bufferSize);
    socket->m_nId = CServerSocket::NextConnectionId();
    // A time-out of 5 is set before the accept.
    socket->SetTimeout(5);
    try {
        Accept(*socket, socket->m_peerEndPoint);
    } catch (...) {
        delete socket;
        throw;
    }
    // Records whether the listener that accepted it is a TLS one.
    socket->m_bTlsPort = IsSecure();
    port = socket->m_peerEndPoint.m_nPort;
    // The address text stays empty when the accept yielded no address.
    if (socket->m_peerEndPoint.m_pAddress) address = socket->m_peerEndPoint.m_pAddress->ToString();
    socket->m_strPeerAddress = address;
    return socket;
}
