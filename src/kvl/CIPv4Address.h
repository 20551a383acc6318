// An IPv4 address with cached texts (dotted form, reversed form, host name).
#pragma once
#include <netinet/in.h>

#include "kvl/IIPAddress.h"

namespace KVL {

class CIPv4Address : public IIPAddress {
public:
    CIPv4Address();
    explicit CIPv4Address(const in_addr& address);

    int GetFamily() const override { return AF_INET; }
    CSimpleString ToString() override;
    CSimpleString ToReverseString() override;
    CSimpleString GetHostName() override;
    void Set(const sockaddr* address) override;
    void Set(const char* text) override;
    void Set(const in_addr& address);
    bool IsSet() const override { return m_bSet; }
    bool IsLoopback() const override;
    bool IsPrivate() const override;
    bool IsLinkLocal() const override;
    socklen_t ToSockAddr(sockaddr_storage& out, unsigned short port) const override;

    const in_addr& GetAddress() const { return m_addr; }

    // Reads the classic IPv4 forms ("a.b.c.d" and the shorter numeric forms); false for
    // anything else. The all-ones value is refused unless allowAllOnes is set.
    static bool Parse(const char* text, in_addr& out, bool allowAllOnes);

private:
    void Store(const in_addr& address);

    in_addr m_addr;
    bool m_bSet;
    CSimpleString m_strText;
    CSimpleString m_strReverse;
    CSimpleString m_strHostName;
};

}  // namespace KVL
