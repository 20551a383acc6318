// CSocket on BSD sockets: poll before every receive and send, MSG_NOSIGNAL, close-on-exec.
#include "kvl/CSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "kvl/CIPv4Address.h"
#include "kvl/CResolver.h"
#include "kvl/Ipv6Text.h"

namespace KVL {

// Source name given, with a line number, to every socket exception this file raises.
static const char* const kFile = "KVL/CSocket";

// Converts the current errno to the library's socket error number and raises it with the caller's
// line. errno must still hold the failing call's value, so no other call may run between that call
// and this one.
[[noreturn]] static void ThrowErrno(int line) { ThrowSocketException(kFile, line, ErrnoToSocketError(errno)); }

// A connection sends every write at once. Its writers hand over whole answers (or large
// blocks), so holding a short write back until the peer has acknowledged the one before
// only leaves the end of an answer waiting for the peer's delayed acknowledgement.
static void SendWritesAtOnce(SOCKET fd) {
    // A failing setsockopt is ignored here: the connection still works, and only short writes may
    // be held back.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A new socket holds no descriptor and allows 120 seconds for each wait. Its family stays
// unspecified until Open sets it.
CSocket::CSocket()
    : m_hSocket(INVALID_SOCKET),
      m_nFamily(AF_UNSPEC),
      m_nType(SOCK_STREAM),
      m_nTimeout(120),
      m_bConditionalAccept(false) {}

// Close raises when close(2) fails. A destructor must not let that escape, so the failure is
// dropped here.
CSocket::~CSocket() {
    try {
        Close();
    } catch (...) {
    }
}

// BSD sockets need no library start-up, so this does nothing and always reports success.
bool CSocket::Startup() { return true; }

// Numeric text is tried first, so a literal address never reaches the resolver. Any other text,
// including null or empty, goes to the name lookup.
void ResolveIPv4Address(const char* host, in_addr& address) {
    if (CIPv4Address::Parse(host, address, true)) return;
    int error = CResolver::ResolveHostName(host, AF_INET, &address);
    // A nonzero lookup result is raised unchanged as the error number.
    if (error != 0) ThrowSocketException(kFile, __LINE__, error);
}

void ResolveIPv6Address(const char* host, in6_addr& address) {
    const char* end = nullptr;
    // Only a return of 0 counts as a numeric address. A null host skips parsing and goes straight
    // to the lookup.
    if (host != nullptr && Ipv6StringToAddress(host, &end, &address) == 0) return;
    int error = CResolver::ResolveHostName(host, AF_INET6, &address);
    if (error != 0) ThrowSocketException(kFile, __LINE__, error);
}

// The socket address for host and port; an empty host is the wildcard address when
// wildcard is set. Returns the length.
static socklen_t MakeAddress(int family, const char* host, unsigned short port, bool wildcard, sockaddr_storage& out,
                             int line) {
    // Zeroing first leaves every field the code does not set (IPv6 flow info, scope id, padding)
    // at 0.
    std::memset(&out, 0, sizeof out);
    // With wildcard set, a host of "" binds to all local addresses. Connect passes wildcard false,
    // so there an empty host goes to the resolver instead.
    bool empty = host == nullptr || *host == '\0';
    if (family == AF_INET) {
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        // The port is stored in network byte order: 25 (0x0019) becomes the bytes 0x00 0x19.
        sin->sin_port = htons(port);
        if (empty && wildcard) sin->sin_addr.s_addr = htonl(INADDR_ANY);
        else ResolveIPv4Address(host, sin->sin_addr);
        // The returned length tells bind and connect how much of the storage holds the address.
        return sizeof(sockaddr_in);
    }
    if (family == AF_INET6) {
        sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        if (empty && wildcard) sin6->sin6_addr = in6addr_any;
        else ResolveIPv6Address(host, sin6->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    // Any family other than the two above ends here, and the caller's line is reported rather than
    // this one.
    ThrowSocketException(kFile, line, 10047);
}

void CSocket::Open(int family, int type) {
    // Refusing a second open keeps the descriptor already held from being replaced without ever
    // being closed.
    if (m_hSocket.load() != INVALID_SOCKET) ThrowSocketException(kFile, __LINE__, 10048);
    if (family != AF_INET && family != AF_INET6) ThrowSocketException(kFile, __LINE__, 10047);
    if (type != SOCK_STREAM && type != SOCK_DGRAM) ThrowSocketException(kFile, __LINE__, 10044);
    // SOCK_CLOEXEC is set in the same call, so the descriptor is not inherited across exec even
    // for an instant. The protocol follows from the type.
    SOCKET fd = socket(family, type | SOCK_CLOEXEC, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (fd < 0) ThrowErrno(__LINE__);
    int on = 1;
    // Listeners restart without waiting for old connections.
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Family and type are stored only after socket succeeded, so a failed Open leaves the object
    // as it was.
    m_nFamily = family;
    m_nType = type;
    // The descriptor is stored last, after the family and type it goes with.
    m_hSocket.store(fd);
}

void CSocket::BindOrClose(unsigned short port, const char* host) {
    try {
        Bind(port, host);
    } catch (...) {
        ::close(m_hSocket.exchange(INVALID_SOCKET));
        // The original exception from resolution or bind(2) passes to the caller unchanged.
        throw;
    }
}

void CSocket::Create(unsigned short port, const char* host, int family, int type) {
    // Open raises for an already open socket or a bad family or type before anything is bound.
    Open(family, type);
    // A bound IPv6 socket never takes IPv4-mapped traffic, so each family has its own
    // listener; a client's socket may still reach an IPv4-mapped address.
    if (family == AF_INET6) {
        int on = 1;
        // Set before bind, since this option cannot be changed once the socket is bound.
        setsockopt(m_hSocket.load(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // If binding fails the new descriptor is closed again, so Create leaves either a bound socket
    // or none.
    BindOrClose(port, host);
}

void CSocket::CreateClient(const char* localHost, int family) {
    Open(family, SOCK_STREAM);
    // With no local host the socket stays unbound, and the kernel picks both address and port at
    // connect.
    if (localHost == nullptr || *localHost == '\0') return;
    // The port is still chosen at connect, where one port serves connections to different
    // destinations; a port chosen at bind would be one connection's alone.
    int on = 1;
    // This must come before the bind with port 0; otherwise bind itself would pick and reserve a
    // port.
    setsockopt(m_hSocket.load(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    BindOrClose(0, localHost);
}

void CSocket::Bind(unsigned short port, const char* host) {
    sockaddr_storage sa;
    // wildcard is true, so a null or empty host binds to every local address of the family.
    socklen_t length = MakeAddress(m_nFamily, host, port, true, sa, __LINE__);
    if (::bind(m_hSocket.load(), reinterpret_cast<sockaddr*>(&sa), length) != 0) ThrowErrno(__LINE__);
}

static CSocketEndPoint EndPointOf(SOCKET fd, int family, bool peer, int line) {
    if (family != AF_INET && family != AF_INET6) ThrowSocketException(kFile, line, 10047);
    sockaddr_storage sa;
    std::memset(&sa, 0, sizeof sa);
    // length is in and out: only the size of this socket's family is offered, and getpeername or
    // getsockname sets it to what was written.
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    if (rc != 0) ThrowErrno(line);
    // The end point builds its own address object from the storage.
    return CSocketEndPoint(reinterpret_cast<const sockaddr*>(&sa));
}

CSocketEndPoint CSocket::GetPeerEndPoint() const { return EndPointOf(m_hSocket.load(), m_nFamily, true, __LINE__); }

CSocketEndPoint CSocket::GetLocalEndPoint() const { return EndPointOf(m_hSocket.load(), m_nFamily, false, __LINE__); }

bool CSocket::Wait(short events, int timeout, int line) const {
    // Seconds become milliseconds: a timeout of 120 becomes 120000, and any negative timeout
    // becomes -1, an unbounded wait.
    return WaitMilliseconds(events, timeout < 0 ? -1 : static_cast<std::int64_t>(timeout) * 1000, line);
}

bool CSocket::WaitMilliseconds(short events, std::int64_t milliseconds, int line) const {
    // The descriptor is read once, so the whole wait polls the same value even if the member
    // changes meanwhile.
    SOCKET fd = m_hSocket.load();
    if (fd == INVALID_SOCKET) return false;
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so polls restarted after EINTR share one budget instead of each
    // starting over. An unbounded wait never uses it.
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
    for (;;) {
        int ms = -1;
        if (milliseconds >= 0) {
            // Rounded up: a wait that returns has reached its deadline.
            auto micro = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            // With 1500 microseconds left, (1500+999)/1000 gives 2 ms. A value beyond int range is
            // capped, since poll takes an int.
            std::int64_t left = (micro + 999) / 1000;
            ms = left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        }
        // Read on every round, so a wake-up descriptor set or cleared during the wait takes effect
        // at the next poll.
        int wake = m_hWakeUp.load();
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        // With no wake-up descriptor only the socket is polled.
        int rc = ::poll(p, wake >= 0 ? 2 : 1, ms);
        if (rc > 0) {
            // POLLNVAL means the number is not an open descriptor, and that is raised as an error
            // rather than returned as readiness.
            if (p[0].revents & POLLNVAL) ThrowSocketException(kFile, line, 10038);
            // Woken by another thread: the wait ends as on a time-out, whatever the peer sent.
            if (wake >= 0 && (p[1].revents & POLLIN) != 0) return false;
            return true;  // ready, or hung up / failed: the next call reports which
        }
        // Zero means poll's time ran out with nothing ready.
        if (rc == 0) return false;
        // When a signal interrupted poll, the loop polls again with whatever is left before the
        // deadline; any other failure raises.
        if (errno != EINTR) ThrowErrno(line);
    }
}

bool CSocket::WaitToTransfer(short events, int line) {
    // The time-out is read once for each wait, so a SetTimeout from another thread applies from
    // the next wait on.
    int timeout = m_nTimeout.load();
    std::int64_t limit = GetWaitLimit();
    // A limit of 0 means the derived class's deadline has passed, so the call fails without
    // polling at all.
    if (limit == 0) return false;
    std::int64_t milliseconds = timeout < 0 ? -1 : static_cast<std::int64_t>(timeout) * 1000;
    // The shorter bound wins. With a time-out of 120 s (120000 ms) and a limit of 5000 ms, the
    // wait lasts 5000 ms; with no time-out (-1), the limit alone applies.
    if (limit > 0 && (milliseconds < 0 || limit < milliseconds)) milliseconds = limit;
    return WaitMilliseconds(events, milliseconds, line);
}

bool CSocket::IsReadable(int timeout) const { return Wait(POLLIN, timeout, __LINE__); }

bool CSocket::IsWritable(int timeout) const { return Wait(POLLOUT, timeout, __LINE__); }

// The base hook keeps every connection; a derived class overrides it to refuse callers.
int CSocket::OnAcceptCondition(const sockaddr*) { return 0; }

void CSocket::AcceptRaw(CSocket& out, sockaddr* address, socklen_t* length) {
    SOCKET fd;
    // accept4 sets close-on-exec on the new descriptor in the same call, and an accept interrupted
    // by a signal is simply started again.
    do fd = ::accept4(m_hSocket.load(), address, length, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowErrno(__LINE__);
    // The check runs after the connection exists, and a refused connection is closed before
    // anything is sent on it.
    if (m_bConditionalAccept && OnAcceptCondition(address) != 0) {
        ::close(fd);
        ThrowSocketException(kFile, __LINE__, 10061);
    }
    SendWritesAtOnce(fd);
    // Any descriptor out already held is closed first, so it is not dropped when the new one is
    // stored.
    out.Close();
    // out takes the listener's family, while its own time-out and conditional-accept setting stay
    // as they were.
    out.m_nFamily = m_nFamily;
    out.m_nType = SOCK_STREAM;
    out.m_hSocket.store(fd);
}

void CSocket::Accept(CSocket& out, CSocketEndPoint& peer) {
    sockaddr_storage sa;
    std::memset(&sa, 0, sizeof sa);
    // The length starts at the full storage size so an address of either family fits; accept sets
    // it to the real size.
    socklen_t length = sizeof sa;
    AcceptRaw(out, reinterpret_cast<sockaddr*>(&sa), &length);
    // Stores the caller's address and port; raises 10047 if the family is neither IPv4 nor IPv6.
    peer.SetAddress(reinterpret_cast<const sockaddr*>(&sa));
}

void CSocket::Close() {
    // exchange takes the descriptor and marks the object closed in one step, so a second Close, or
    // the destructor after it, does nothing.
    SOCKET fd = m_hSocket.exchange(INVALID_SOCKET);
    if (fd == INVALID_SOCKET) return;
    // On Linux the descriptor is released even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) ThrowErrno(__LINE__);
}

void CSocket::Connect(const sockaddr* address, socklen_t length) {
    SOCKET fd = m_hSocket.load();
    if (fd == INVALID_SOCKET) ThrowSocketException(kFile, __LINE__, 10038);
    if (address == nullptr) ThrowSocketException(kFile, __LINE__, 10014);
    // Non-blocking connect so the socket's time-out bounds the wait.
    int flags = fcntl(fd, F_GETFL);
    // flags is kept so that every path below can put the socket back in its blocking mode before
    // leaving.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno(__LINE__);
    int error = 0;
    if (::connect(fd, address, length) != 0) {
        error = errno;
        // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the attempt
        // also goes on in the background, so both cases wait for writability.
        if (error == EINPROGRESS || error == EINTR) {
            error = 0;
            bool ready;
            try {
                // Writability marks the end of the attempt, successful or not, and the socket's
                // time-out bounds how long that takes.
                ready = Wait(POLLOUT, m_nTimeout.load(), __LINE__);
            } catch (...) {
                fcntl(fd, F_SETFL, flags);
                throw;
            }
            if (!ready) {
                fcntl(fd, F_SETFL, flags);
                ThrowSocketException(kFile, __LINE__, 10060);
            }
            socklen_t len = sizeof error;
            // SO_ERROR holds the outcome of the finished attempt: 0 on success, otherwise the
            // error connect would have returned.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        }
    }
    // Blocking mode is restored before any error is raised. Receive and Send rely on poll and
    // MSG_DONTWAIT, not on this flag.
    fcntl(fd, F_SETFL, flags);
    if (error != 0) ThrowSocketException(kFile, __LINE__, ErrnoToSocketError(error));
    // Only a stream socket gets TCP_NODELAY; a connected datagram socket has no such option.
    if (m_nType == SOCK_STREAM) SendWritesAtOnce(fd);
}

void CSocket::Connect(const char* host, int port) {
    if (m_nFamily != AF_INET && m_nFamily != AF_INET6) ThrowSocketException(kFile, __LINE__, 10047);
    // Checked before the narrowing cast below, which would otherwise wrap 65561 to 25.
    if (port < 0 || port > 65535) ThrowSocketException(kFile, __LINE__, 10049);
    sockaddr_storage sa;
    // wildcard is false, so an empty host is resolved and never taken as the any-address.
    socklen_t length = MakeAddress(m_nFamily, host, static_cast<unsigned short>(port), false, sa, __LINE__);
    Connect(reinterpret_cast<const sockaddr*>(&sa), length);
}

void CSocket::Listen(int backlog) {
    if (::listen(m_hSocket.load(), backlog) != 0) ThrowErrno(__LINE__);
}

int CSocket::Receive(char* buffer, int length, int flags) {
    // Zero length returns before any wait, so it never blocks and never reports a closed peer.
    if (length == 0) return 0;
    if (length < 0) ThrowSocketException(kFile, __LINE__, 87);
    for (;;) {
        // A false wait (time-out, wait limit, wake-up, or no descriptor) is raised as 10053.
        if (!WaitToTransfer(POLLIN, __LINE__)) ThrowSocketException(kFile, __LINE__, 10053);
        // MSG_DONTWAIT keeps recv from blocking if the data is gone after poll reported it. EAGAIN
        // then loops back to wait again.
        ssize_t n = ::recv(m_hSocket.load(), buffer, static_cast<size_t>(length), flags | MSG_DONTWAIT);
        // Only bytes actually received are reported; a return of 0 (peer closed) is not.
        if (n > 0) OnTransferred(true, static_cast<int>(n));
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ThrowErrno(__LINE__);
    }
}

bool CSocket::Shutdown(int how) {
    SOCKET fd = m_hSocket.load();
    // Only the connection's state changes and the descriptor stays open, which is why another
    // thread may call this while the owner is blocked.
    return fd != INVALID_SOCKET && ::shutdown(fd, how) == 0;
}

// A null text sends nothing; otherwise the length is that of the text up to its NUL.
int CSocket::Send(const char* text) { return Send(text, text ? static_cast<int>(std::strlen(text)) : 0, 0); }

int CSocket::Send(const char* buffer, int length, int flags) {
    if (length < 0) ThrowSocketException(kFile, __LINE__, 87);
    int sent = 0;
    // Because this is do-while, a length of 0 still waits once for room, then sends zero bytes and
    // returns 0.
    do {
        // Each round waits anew, so each partial send gets its own time-out, while the wait limit
        // can bound the call as a whole.
        if (!WaitToTransfer(POLLOUT, __LINE__)) ThrowSocketException(kFile, __LINE__, 10053);
        ssize_t n = ::send(m_hSocket.load(), buffer + sent, static_cast<size_t>(length - sent),
                           flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) OnTransferred(false, static_cast<int>(n));
        // A partial send moves the offset on. If 6000 of 10000 bytes are accepted, the next round
        // sends the last 4000 from buffer+6000.
        if (n >= 0) sent += static_cast<int>(n);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ThrowErrno(__LINE__);
    } while (sent < length);
    // On return this always equals length; any failure raises instead of returning a short count.
    return sent;
}

void CSocket::WaitForRoom() {
    // The same wait as one round of Send, without sending anything.
    if (!WaitToTransfer(POLLOUT, __LINE__)) ThrowSocketException(kFile, __LINE__, 10053);
}

bool CSocket::SetNoDelay(bool on) {
    int value = on ? 1 : 0;
    // Unlike SendWritesAtOnce, this reports whether setsockopt succeeded.
    return ::setsockopt(m_hSocket.load(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

int CSocket::SendTo(const char* buffer, int length, const CSocketEndPoint& to) {
    if (length < 0) ThrowSocketException(kFile, __LINE__, 87);
    sockaddr_storage sa;
    socklen_t salen = to.ToSockAddr(sa);
    // A length of 0 means the end point had no address to send to.
    if (salen == 0) ThrowSocketException(kFile, __LINE__, 10039);
    for (;;) {
        // Datagram waits use only the time-out; GetWaitLimit is not asked here.
        if (!Wait(POLLOUT, m_nTimeout.load(), __LINE__)) ThrowSocketException(kFile, __LINE__, 10053);
        // A datagram goes whole or not at all, so one successful sendto ends the call.
        ssize_t n = ::sendto(m_hSocket.load(), buffer, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sa), salen);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ThrowErrno(__LINE__);
    }
}

int CSocket::ReceiveFrom(char* buffer, int length, CSocketEndPoint& from) {
    if (length < 0) ThrowSocketException(kFile, __LINE__, 87);
    for (;;) {
        if (!Wait(POLLIN, m_nTimeout.load(), __LINE__)) ThrowSocketException(kFile, __LINE__, 10053);
        // The address storage is reset on each attempt, so a retried receive starts from a clean
        // address.
        sockaddr_storage sa;
        std::memset(&sa, 0, sizeof sa);
        socklen_t salen = sizeof sa;
        // A datagram longer than length is cut to it, and the return value is what was copied.
        ssize_t n = ::recvfrom(m_hSocket.load(), buffer, static_cast<size_t>(length), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sa), &salen);
        if (n >= 0) {
            // The sender's address and port are stored only once a datagram has arrived.
            from.SetAddress(reinterpret_cast<const sockaddr*>(&sa));
            return static_cast<int>(n);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ThrowErrno(__LINE__);
    }
}

}  // namespace KVL
