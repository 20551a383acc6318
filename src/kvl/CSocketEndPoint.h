// An IP address object paired with a port: the peer and local side of a connection,
// or a configured host to connect to.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "kvl/IIPAddress.h"

namespace KVL {

class CSocketEndPoint {
public:
    CSocketEndPoint() : m_pAddress(nullptr), m_nPort(0) {}
    CSocketEndPoint(const in_addr& address, unsigned short port);
    CSocketEndPoint(const in6_addr& address, unsigned short port);
    // From a socket address of either family (10047 for another family).
    explicit CSocketEndPoint(const sockaddr* address);
    CSocketEndPoint(const CSocketEndPoint& other);
    CSocketEndPoint(CSocketEndPoint&& other) noexcept;
    CSocketEndPoint& operator=(const CSocketEndPoint& other);
    CSocketEndPoint& operator=(CSocketEndPoint&& other) noexcept;
    ~CSocketEndPoint();

    // Becomes a copy of other (an end point without address when other has none).
    void CopyFrom(const CSocketEndPoint& other);
    // Replaces address and port from a socket address of either family.
    void SetAddress(const sockaddr* address);
    void Clear();

    bool IsEmpty() const { return m_pAddress == nullptr; }
    IIPAddress* GetAddress() const { return m_pAddress; }
    unsigned short GetPort() const { return m_nPort; }
    int GetFamily() const { return m_pAddress ? m_pAddress->GetFamily() : AF_UNSPEC; }
    // The socket address to connect or send to; 0 when the end point is empty.
    socklen_t ToSockAddr(sockaddr_storage& out) const;

    // Owned; a CIPv4Address or CIPv6Address, null when empty. Owners read both directly.
    IIPAddress* m_pAddress;
    unsigned short m_nPort;  // host byte order
};

}  // namespace KVL
