// End point: an owned address object of the right family and a port.
#include "kvl/CSocketEndPoint.h"

#include <cstring>
#include <new>

#include "kvl/CIPv4Address.h"
#include "kvl/CIPv6Address.h"

namespace KVL {

// Source name given to the exceptions this file raises.
static const char* const kFile = "KVL/CSocketEndPoint";

// Delegating to the default constructor leaves the members null and 0, so a failed allocation
// raises with nothing to free.
CSocketEndPoint::CSocketEndPoint(const in_addr& address, unsigned short port) : CSocketEndPoint() {
    // nothrow new returns null instead of throwing, and null is turned into the library's
    // out-of-memory exception.
    m_pAddress = new (std::nothrow) CIPv4Address(address);
    if (m_pAddress == nullptr) ThrowOutOfMemoryException(kFile, __LINE__);
    m_nPort = port;
}

CSocketEndPoint::CSocketEndPoint(const in6_addr& address, unsigned short port) : CSocketEndPoint() {
    m_pAddress = new (std::nothrow) CIPv6Address(address);
    if (m_pAddress == nullptr) ThrowOutOfMemoryException(kFile, __LINE__);
    m_nPort = port;
}

CSocketEndPoint::CSocketEndPoint(const sockaddr* address) : CSocketEndPoint() { SetAddress(address); }

// CopyFrom goes through a socket address, so the copy owns a new address object of the same family
// rather than sharing other's.
CSocketEndPoint::CSocketEndPoint(const CSocketEndPoint& other) : CSocketEndPoint() { CopyFrom(other); }

CSocketEndPoint::CSocketEndPoint(CSocketEndPoint&& other) noexcept
    : m_pAddress(other.m_pAddress), m_nPort(other.m_nPort) {
    // The moved-from end point is left empty, so its destructor deletes nothing.
    other.m_pAddress = nullptr;
    other.m_nPort = 0;
}

CSocketEndPoint& CSocketEndPoint::operator=(const CSocketEndPoint& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

CSocketEndPoint& CSocketEndPoint::operator=(CSocketEndPoint&& other) noexcept {
    if (this != &other) {
        // The old address is freed before taking other's; the self check keeps this from deleting
        // the object about to be taken.
        delete m_pAddress;
        m_pAddress = other.m_pAddress;
        m_nPort = other.m_nPort;
        other.m_pAddress = nullptr;
        other.m_nPort = 0;
    }
    return *this;
}

CSocketEndPoint::~CSocketEndPoint() { delete m_pAddress; }

void CSocketEndPoint::Clear() {
    delete m_pAddress;
    m_pAddress = nullptr;
    m_nPort = 0;
}

void CSocketEndPoint::CopyFrom(const CSocketEndPoint& other) {
    if (this == &other) return;
    if (other.m_pAddress == nullptr) {
        Clear();
        return;
    }
    sockaddr_storage sa;
    // Writing other's address and port into storage and reading them back builds a fresh object of
    // the right family.
    other.ToSockAddr(sa);
    SetAddress(reinterpret_cast<const sockaddr*>(&sa));
}

void CSocketEndPoint::SetAddress(const sockaddr* address) {
    if (address == nullptr) ThrowNullPointerException(kFile, __LINE__);
    // The new address is built before the old one is deleted, so a throw leaves the end point
    // unchanged.
    IIPAddress* created = nullptr;
    unsigned short port = 0;
    if (address->sa_family == AF_INET) {
        sockaddr_in sin;
        // The caller's buffer must hold at least a full sockaddr_in; its fields are then read from
        // a properly typed copy.
        std::memcpy(&sin, address, sizeof sin);
        created = new (std::nothrow) CIPv4Address(sin.sin_addr);
        // Kept in host byte order: the network bytes 0x00 0x19 give 25.
        port = ntohs(sin.sin_port);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, address, sizeof sin6);
        created = new (std::nothrow) CIPv6Address(sin6.sin6_addr);
        port = ntohs(sin6.sin6_port);
    } else {
        ThrowSocketException(kFile, __LINE__, 10047);
    }
    if (created == nullptr) ThrowOutOfMemoryException(kFile, __LINE__);
    delete m_pAddress;
    m_pAddress = created;
    m_nPort = port;
}

socklen_t CSocketEndPoint::ToSockAddr(sockaddr_storage& out) const {
    if (m_pAddress == nullptr) {
        std::memset(&out, 0, sizeof out);
        return 0;
    }
    // The address object fills in family, address and port and returns the length.
    return m_pAddress->ToSockAddr(out, m_nPort);
}

}  // namespace KVL
