// One way to hold and test an IPv4 or IPv6 address: the peer and local addresses of
// connections, with the texts the servers log, write into headers and query DNS lists by.
#pragma once
#include <sys/socket.h>

#include "kvl/CSimpleString.h"

namespace KVL {

class IIPAddress {
public:
    virtual ~IIPAddress() = default;
    // AF_INET or AF_INET6.
    virtual int GetFamily() const = 0;
    virtual CSimpleString ToString() = 0;
    // The form used below in-addr.arpa / ip6.arpa and DNS lists (no trailing dot).
    virtual CSimpleString ToReverseString() = 0;
    // The name found by reverse lookup, or "[address]" when there is none.
    virtual CSimpleString GetHostName() = 0;
    virtual void Set(const sockaddr* address) = 0;
    virtual void Set(const char* text) = 0;
    virtual bool IsSet() const = 0;
    virtual bool IsLoopback() const = 0;
    virtual bool IsPrivate() const = 0;
    virtual bool IsLinkLocal() const = 0;
    // A socket address of the address's family with the given port; returns its length.
    virtual socklen_t ToSockAddr(sockaddr_storage& out, unsigned short port) const = 0;
};

}  // namespace KVL
