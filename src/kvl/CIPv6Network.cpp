// IPv6 network: parsing from address and prefix, printing and containment.
#include "kvl/CIPv6Network.h"

#include <cstdio>
#include <cstring>

#include "kvl/Ipv6Text.h"

namespace KVL {

static const char* const kFile = "KVL/CIPv6Network";

// An empty network with prefix 0 and an all-zero mask.
CIPv6Network::CIPv6Network() : m_nPrefix(0) {
    std::memset(&m_addr, 0, sizeof m_addr);
    std::memset(&m_mask, 0, sizeof m_mask);
}

// Stores the prefix as given but builds the mask from the clamped value. For prefix 20: byte 0 has
// take 20, giving 0xFF; byte 1 has take 12, giving 0xFF; byte 2 has take 4, giving 0xF0 (0xFF<<4
// truncated to one byte); the later bytes have take ≤ 0, giving 0. Host bits are cleared from the
// address so that Contains can compare masked bytes directly.
void CIPv6Network::Apply(const in6_addr& address, int prefix) {
    m_nPrefix = prefix;
    int bits = prefix < 0 ? 0 : prefix > 128 ? 128 : prefix;
    for (int i = 0; i < 16; ++i) {
        int take = bits - 8 * i;
        unsigned char m = take >= 8 ? 0xFF : take <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - take));
        m_mask.s6_addr[i] = m;
        m_addr.s6_addr[i] = address.s6_addr[i] & m;
    }
    m_strText.Empty();
}

void CIPv6Network::Set(const sockaddr* address, int prefix) {
    if (address == nullptr) ThrowNullPointerException(kFile, __LINE__);
    if (address->sa_family != AF_INET6) ThrowSocketException(kFile, __LINE__, 10047);
    sockaddr_in6 sin6;
    std::memcpy(&sin6, address, sizeof sin6);
    Apply(sin6.sin6_addr, prefix);
}

void CIPv6Network::Set(const char* text, int prefix) {
    in6_addr value;
    const char* end = nullptr;
    if (Ipv6StringToAddress(text, &end, &value) != 0) ThrowSocketException(kFile, __LINE__, 10022);
    Apply(value, prefix);
}

CSimpleString CIPv6Network::ToString() {
    if (m_strText.IsEmpty()) {
        char buffer[IPV6_TEXT_SIZE];
        // Prints the masked address with m_nPrefix as it was stored, so a prefix of 200 is shown
        // as "/200" even though it masks like 128.
        m_strText.Format("%s/%d", Ipv6AddressToString(m_addr, buffer), m_nPrefix);
    }
    return m_strText;
}

// With prefix 0 the mask is all zero and every address matches.
bool CIPv6Network::Contains(const in6_addr& address) const {
    for (int i = 0; i < 16; ++i)
        if ((address.s6_addr[i] & m_mask.s6_addr[i]) != m_addr.s6_addr[i]) return false;
    return true;
}

bool CIPv6Network::Contains(const sockaddr* address) const {
    // Unlike Set, a null pointer or another family yields false instead of an exception.
    if (address == nullptr || address->sa_family != AF_INET6) return false;
    sockaddr_in6 sin6;
    std::memcpy(&sin6, address, sizeof sin6);
    return Contains(sin6.sin6_addr);
}

bool CIPv6Network::Contains(const IIPAddress& address) const {
    if (address.GetFamily() != AF_INET6) return false;
    sockaddr_storage sa;
    // Goes through the address's socket form; port 0 is irrelevant to containment.
    address.ToSockAddr(sa, 0);
    return Contains(reinterpret_cast<const sockaddr*>(&sa));
}

}  // namespace KVL
