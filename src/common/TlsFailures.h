// Failed TLS handshakes per client address: after a few, the server stops offering
// STARTTLS to that address. The table is bounded so that many addresses cannot fill memory.
#pragma once
#include "kvl/CHashMap.h"
#include "kvl/CSimpleString.h"

class CTlsFailures {
public:
    // Failures after which STARTTLS is no longer offered.
    static constexpr unsigned kLimit = 3;

    explicit CTlsFailures(int maxAddresses = 10000) : m_nMaxAddresses(maxAddresses) {}

    // One more failure of the address. A new address in a full table first drops the
    // addresses below the limit, then, when they were all at it, every address.
    void Count(const KVL::CString& address);
    unsigned Get(const KVL::CString& address) const;
    int GetCount() const { return m_map.GetCount(); }

private:
    int m_nMaxAddresses;
    KVL::CHashMap<KVL::CString, unsigned> m_map{true};
};
