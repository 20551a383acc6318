// An IPv6 network: the masked network address, its mask and the prefix shown.
#pragma once
#include <netinet/in.h>

#include "kvl/IIPNetwork.h"

namespace KVL {

class CIPv6Network : public IIPNetwork {
public:
    CIPv6Network();

    int GetFamily() const override { return AF_INET6; }
    CSimpleString ToString() override;
    // A prefix above 128 acts as 128, a negative one as 0.
    void Set(const sockaddr* address, int prefix) override;
    void Set(const char* text, int prefix) override;
    bool Contains(const sockaddr* address) const override;
    bool Contains(const IIPAddress& address) const override;
    bool Contains(const in6_addr& address) const;

    const in6_addr& GetAddress() const { return m_addr; }
    const in6_addr& GetMask() const { return m_mask; }
    int GetPrefix() const { return m_nPrefix; }

private:
    void Apply(const in6_addr& address, int prefix);

    in6_addr m_addr;
    in6_addr m_mask;
    int m_nPrefix;
    CSimpleString m_strText;
};

}  // namespace KVL
