// An IPv4 network: the masked network address, its mask and the prefix shown.
#pragma once
#include <netinet/in.h>

#include "kvl/IIPNetwork.h"

namespace KVL {

class CIPv4Network : public IIPNetwork {
public:
    CIPv4Network();

    int GetFamily() const override { return AF_INET; }
    CSimpleString ToString() override;
    // A prefix above 32 raises 87.
    void Set(const sockaddr* address, int prefix) override;
    void Set(const char* text, int prefix) override;
    // Address and dotted mask ("10.0.0.0", "255.0.0.0"); the mask is taken bit for bit.
    void Set(const char* text, const char* mask);
    bool Contains(const sockaddr* address) const override;
    bool Contains(const IIPAddress& address) const override;
    bool Contains(const in_addr& address) const;

    const in_addr& GetAddress() const { return m_addr; }
    const in_addr& GetMask() const { return m_mask; }
    unsigned GetPrefix() const { return m_nPrefix; }

private:
    void Apply(const in_addr& address, unsigned prefix);

    in_addr m_addr;
    in_addr m_mask;
    unsigned m_nPrefix;
    CSimpleString m_strText;
};

}  // namespace KVL
