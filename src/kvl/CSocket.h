// The library's TCP (and UDP) socket over IPv4 or IPv6: blocking calls, each wait for
// readability or writability bounded by the socket's time-out (and, for Receive and Send,
// by the limit a derived class sets: see GetWaitLimit), every failure a CSocketException
// with the Windows socket error number. Accepted and connected stream sockets send every
// write at once (TCP_NODELAY): a writer hands over a whole answer, never its pieces one by one.
#pragma once
#include <atomic>
#include <cstdint>
#include <sys/socket.h>

#include "kvl/CSocketEndPoint.h"

namespace KVL {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

class CSocket {
public:
    CSocket();
    // Closes the descriptor; never throws.
    virtual ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Called once at program start by programs that use sockets; true on success.
    static bool Startup();

    // Opens a socket of the family (AF_INET, AF_INET6) and type (SOCK_STREAM, SOCK_DGRAM)
    // and binds it to host (null or empty: the wildcard address) and port (0: any).
    // A socket already open raises 10048.
    void Create(unsigned short port = 0, const char* host = nullptr, int family = AF_INET, int type = SOCK_STREAM);
    // Opens a stream socket of the family to connect from: bound to localHost when one is
    // given, else not bound at all; either way its port is chosen when it connects, so the
    // ports in use limit the connections to each destination, not all of them together.
    void CreateClient(const char* localHost, int family);
    void Bind(unsigned short port, const char* host);
    CSocketEndPoint GetPeerEndPoint() const;
    CSocketEndPoint GetLocalEndPoint() const;
    // Waits at most timeout seconds (-1: no limit, 0: just looks); false on time-out or
    // when the object holds no descriptor. A peer that closed counts as readable.
    bool IsReadable(int timeout) const;
    bool IsWritable(int timeout) const;

    // Accepts into out (its descriptor and this socket's family); out keeps its own time-out.
    virtual void AcceptRaw(CSocket& out, sockaddr* address, socklen_t* length);
    virtual void Accept(CSocket& out, CSocketEndPoint& peer);
    // With conditional accept on: 0 keeps the connection, anything else closes it at once
    // and Accept raises 10061.
    virtual int OnAcceptCondition(const sockaddr* caller);
    // Only the owning thread closes; another thread that must end a blocked call uses Shutdown.
    virtual void Close();
    // Connects within the socket's time-out (10060 when it expires).
    virtual void Connect(const sockaddr* address, socklen_t length);
    virtual void Connect(const char* host, int port);
    virtual void Listen(int backlog);
    // Waits for data within the time-out and the wait limit (10053 when either expires),
    // then reads what is there: 0 means the peer closed. Length 0 returns 0 at once.
    virtual int Receive(char* buffer, int length, int flags = 0);
    // shutdown(2) with SHUT_RD, SHUT_WR or SHUT_RDWR; safe from another thread, where it
    // wakes a blocked Receive (which then returns 0). False when it failed; never throws.
    virtual bool Shutdown(int how = SHUT_RDWR);
    virtual int Send(const char* text);
    // Sends every byte (10053 when a wait for room exceeds the time-out or the wait limit);
    // returns length.
    virtual int Send(const char* buffer, int length, int flags = 0);
    // Waits as Send does until a short send would not block (10053 when it does not come).
    void WaitForRoom();
    // Sends short writes at once rather than holding them until what went before is
    // acknowledged (TCP_NODELAY); false when it could not be set.
    bool SetNoDelay(bool on);

    // Datagrams (a SOCK_DGRAM socket).
    int SendTo(const char* buffer, int length, const CSocketEndPoint& to);
    int ReceiveFrom(char* buffer, int length, CSocketEndPoint& from);

    SOCKET GetHandle() const { return m_hSocket.load(); }
    bool IsOpen() const { return m_hSocket.load() != INVALID_SOCKET; }
    int GetFamily() const { return m_nFamily; }
    // Seconds each wait may take; -1 waits without limit. 120 for a new socket.
    int GetTimeout() const { return m_nTimeout.load(); }
    void SetTimeout(int seconds) { m_nTimeout.store(seconds); }
    bool GetConditionalAccept() const { return m_bConditionalAccept; }
    void SetConditionalAccept(bool on) { m_bConditionalAccept = on; }
    // A descriptor (an eventfd) that another thread makes readable to end this socket's
    // waits at once, as if their time had run out; -1: none. Its owner keeps it open while
    // it is set; the socket only polls it.
    void SetWakeUp(int fd) { m_hWakeUp.store(fd); }

protected:
    // poll for events within timeout seconds; true when ready. Raises on a poll failure.
    bool Wait(short events, int timeout, int line) const;
    // A derived class may hold the peer to a deadline of its own, over however many waits
    // one Receive or Send takes: the milliseconds the next such wait may last at most
    // (negative: the time-out alone bounds it; 0: no more waiting, the call fails as on a
    // time-out). It is asked before every wait of Receive and Send, in the calling thread.
    virtual std::int64_t GetWaitLimit() { return -1; }
    // Bytes that Receive (received) or Send (sent) just moved over the connection, as they
    // travel on it (TLS records, not the text they carry).
    virtual void OnTransferred(bool /*received*/, int /*bytes*/) {}

    std::atomic<SOCKET> m_hSocket;
    int m_nFamily;
    int m_nType;  // SOCK_STREAM or SOCK_DGRAM
    std::atomic<int> m_nTimeout;
    bool m_bConditionalAccept;
    std::atomic<int> m_hWakeUp{-1};

private:
    // socket(2) with the options every socket of the library has; raises as Create does.
    void Open(int family, int type);
    // Bind; on a failure the descriptor is closed again.
    void BindOrClose(unsigned short port, const char* host);
    // The wait of Receive and Send: within the time-out and GetWaitLimit.
    bool WaitToTransfer(short events, int line);
    bool WaitMilliseconds(short events, std::int64_t milliseconds, int line) const;
};

// Host text to address for binding and connecting: numeric forms first, then a name
// lookup. Raise 11001 (not found) or the lookup's failure.
void ResolveIPv4Address(const char* host, in_addr& address);
void ResolveIPv6Address(const char* host, in6_addr& address);

}  // namespace KVL
