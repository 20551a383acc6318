// The sockets of the server framework: the listening socket, and the accepted connection
// with the line, mail-data and literal readers the protocol sessions use.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/PacedSocket.h"
#include "common/ProtocolReader.h"
#include "common/SecretLine.h"
#include "kvl/CArray.h"
#include "kvl/CFile.h"
#include "kvl/CHashMap.h"
#include "kvl/CSocketEndPoint.h"

class CServerSocket : public CPacedSocket, public KVL::IHashable, private IByteSource {
public:
    // bufferSize: the configuration's ReceiveBufferSize (bytes per receive of mail data).
    explicit CServerSocket(int bufferSize = 8192);
    ~CServerSocket() override;

    // One command line without its line end; false when the connection closed, the line
    // was too long (4096 characters with its CR LF) or held a NUL or a bare CR. After
    // false nothing more is read: the session ends the connection. The whole line must
    // arrive within the socket's time-out, else KVL::CSocketException 10060 is raised.
    bool ReceiveCommand(KVL::CString& line);
    // The same with the reason of a false result; after BadByte (a line with a NUL or a
    // bare CR, dropped whole) the next line can still be read.
    // secret: the line is secret as a whole (a SASL answer); a line too long is then
    // logged without its text.
    bool ReceiveCommand(KVL::CString& line, EReceiveResult* pResult, bool secret = false);
    // The protocol's commands that carry passwords, so that no log line of this socket
    // shows them. Without a table a line too long is logged with its first word only.
    void SetSecretCommands(const SSecretCommand* commands, int count) {
        m_pSecretCommands = commands;
        m_nSecretCommands = count;
    }
    // One line of a protocol whose lines carry data (IMAP4): see CProtocolReader::ReadLine.
    // Closed and OutOfStep end the session (a closed connection is logged); LineTooLong and
    // BadByte leave the reader in step for the next line, with the dropped line's end in
    // *pEnd.
    EReceiveResult ReceiveLine(KVL::CString& line, int maxLength, KVL::CString* pEnd = nullptr);
    // Skips count received bytes (a literal that is refused after the client sent it).
    bool SkipBytes(std::int64_t count);
    // True when a line can be read without waiting: bytes received and buffered here or
    // in the TLS engine, or the connection readable within timeout seconds.
    bool IsInputWaiting(int timeout);
    // Mail data after the go-ahead up to the line ".", into file as its sender meant it:
    // transparency dots removed, without the dot line, the last line's CR LF kept.
    // maxSize above 0: no more than maxSize bytes are stored (TooLarge; the data is still
    // read to its end and the session goes on). BareLineEnd (a CR or LF alone: where the
    // data ends is unknown) and Closed end the session. A failed write is logged and gives
    // WriteFailed after the data was read. *pSize receives the mail's full size.
    // A client that sends less than CReceivePace::MinDataRate bytes a second over a
    // time-out period raises KVL::CSocketException 10060.
    enum class EMailResult { Ok, Closed, BareLineEnd, TooLarge, WriteFailed };
    EMailResult ReceiveMail(KVL::CFile& file, std::int64_t maxSize = 0, std::int64_t* pSize = nullptr);
    // The same into any sink; a sink that raises (a file, or memory running out) gives
    // WriteFailed.
    EMailResult ReceiveMail(IDataSink& sink, std::int64_t maxSize = 0, std::int64_t* pSize = nullptr);
    // Exactly count bytes appended to array (an IMAP literal); what follows stays for the
    // next command line. False when the connection closed first.
    bool ReceiveChunk(KVL::CArray<std::uint8_t>& array, int count);

    // STARTTLS: drops whatever the client sent in clear behind the command, then runs the
    // server side of the handshake with the certificate (the "Certificate" setting) and
    // the "CipherProtocols" setting. Raises on failure.
    void StartTLS(const char* certificate);
    // The handshake of a connection accepted on a TLS port; nothing on a plain port.
    virtual void NegotiateAfterAccept();
    // Accepting never shakes hands: that is left to the session's own thread.
    void NegotiateIfSecure() override {}

    // Received bytes that the next read will use without waiting for the connection.
    bool HasPendingInput() const { return m_reader.GetPending() > 0; }
    // When the last command line or line arrived whole (monotonic clock).
    std::chrono::steady_clock::time_point GetLastLineTime() const { return m_lastLine; }
    // Another thread ends the connection: SHUT_RD wakes a blocked receive and lets the
    // owner still send its last reply; SHUT_RDWR also ends a blocked send. Safe against
    // the owner closing the socket at the same time.
    void Interrupt(int how);
    bool IsInterrupted() const { return m_bInterrupted.load(); }
    void Close() override;

    unsigned GetHashCode() const override { return m_nId; }

    unsigned m_nId;                       // connection id, from a process-wide counter
    KVL::CSocketEndPoint m_peerEndPoint;  // the client, as accepted
    KVL::CString m_strPeerAddress;        // its address as text
    bool m_bTlsPort = false;              // accepted on a TLS port

    static unsigned NextConnectionId();

protected:
    void DropReceivedInput() override;

private:
    int ReceiveBytes(char* buffer, int length) override;
    void LogClosed(const char* what);

    std::mutex m_mxHandle;  // orders Close against Interrupt from another thread
    std::atomic<bool> m_bInterrupted{false};
    const SSecretCommand* m_pSecretCommands = nullptr;
    int m_nSecretCommands = 0;
    CProtocolReader m_reader;
    std::chrono::steady_clock::time_point m_lastLine = std::chrono::steady_clock::now();
};

class CListenSocket : public KVL::CSecureSocket {
public:
    CListenSocket() = default;
    // A plain listener of the family bound to host (null or empty: every address) and port.
    void Open(const char* host, int port, int family);
    // A TLS listener: accepted connections shake hands with this certificate.
    void Open(const char* host, int port, int family, const char* certificate, const KVL::CProtocolRange& protocols);
    // Accepts a pending connection into a new server socket (time-out 5 s) and returns the
    // peer's port and address text; null when no connection was pending after all.
    CServerSocket* AcceptConnection(int& port, KVL::CString& address, int bufferSize);

private:
    void AcceptWithoutWaiting();
};
