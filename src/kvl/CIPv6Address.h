// An IPv6 address with cached texts (compressed form, reversed nibbles, host name).
#pragma once
#include <netinet/in.h>

#include "kvl/IIPAddress.h"

namespace KVL {

// Keeps the binary address and caches three texts derived from it. Those texts are cleared
// whenever a new address is set.
class CIPv6Address : public IIPAddress {
public:
    CIPv6Address();
    explicit CIPv6Address(const in6_addr& address);

    int GetFamily() const override { return AF_INET6; }
    CSimpleString ToString() override;
    CSimpleString ToReverseString() override;
    CSimpleString GetHostName() override;
    void Set(const sockaddr* address) override;
    void Set(const char* text) override;
    // The IPv6-only setter; it goes through the same path as the interface setters.
    void Set(const in6_addr& address);
    // Stays false after default construction until one of the Set overloads succeeds.
    bool IsSet() const override { return m_bSet; }
    bool IsLoopback() const override;
    // Unique-local fc00::/7.
    bool IsPrivate() const override;
    // fe80::/10.
    bool IsLinkLocal() const override;
    socklen_t ToSockAddr(sockaddr_storage& out, unsigned short port) const override;

    // A reference to the stored bytes; it changes when the object is set again.
    const in6_addr& GetAddress() const { return m_addr; }

private:
    void Store(const in6_addr& address);

    in6_addr m_addr;
    bool m_bSet;
    // The three texts below hold an empty value until they are first built, and they are emptied
    // again by Store.
    CSimpleString m_strText;
    CSimpleString m_strReverse;
    CSimpleString m_strHostName;
};

}  // namespace KVL
