// One way to hold and test an IPv4 or IPv6 network (address and prefix), the entries of
// the IP access lists.
#pragma once
#include <sys/socket.h>

#include "kvl/CSimpleString.h"
#include "kvl/IIPAddress.h"

namespace KVL {

class IIPNetwork {
public:
    virtual ~IIPNetwork() = default;
    // AF_INET or AF_INET6.
    virtual int GetFamily() const = 0;
    // "network/prefix".
    virtual CSimpleString ToString() = 0;
    virtual void Set(const sockaddr* address, int prefix) = 0;
    virtual void Set(const char* text, int prefix) = 0;
    // False for a null pointer or an address of the other family; never throws.
    virtual bool Contains(const sockaddr* address) const = 0;
    virtual bool Contains(const IIPAddress& address) const = 0;
};

}  // namespace KVL
