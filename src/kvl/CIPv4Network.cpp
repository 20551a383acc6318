// IPv4 network: parsing from address and prefix or mask, printing and containment.
#include "kvl/CIPv4Network.h"

#include <arpa/inet.h>
#include <cstring>

#include "kvl/CIPv4Address.h"

namespace KVL {

static const char* const kFile = "KVL/CIPv4Network";

CIPv4Network::CIPv4Network() : m_nPrefix(0) {
    m_addr.s_addr = 0;
    m_mask.s_addr = 0;
}

// The host bits of address are cleared, so Contains can compare a masked address with m_addr
// directly.
void CIPv4Network::Apply(const in_addr& address, unsigned prefix) {
    m_nPrefix = prefix;
    if (prefix > 32) ThrowSocketException(kFile, __LINE__, 87);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 20
    // gives 0xFFFFF000, stored in network order as 255.255.240.0.
    std::uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
    m_mask.s_addr = htonl(mask);
    m_addr.s_addr = address.s_addr & m_mask.s_addr;
    m_strText.Empty();
}

void CIPv4Network::Set(const sockaddr* address, int prefix) {
    if (address == nullptr) ThrowNullPointerException(kFile, __LINE__);
    if (address->sa_family != AF_INET) ThrowSocketException(kFile, __LINE__, 10047);
    sockaddr_in sin;
    std::memcpy(&sin, address, sizeof sin);
    // A negative prefix becomes a large unsigned value and so raises in Apply, like one above 32.
    Apply(sin.sin_addr, static_cast<unsigned>(prefix));
}

void CIPv4Network::Set(const char* text, int prefix) {
    // All ones is no network address, so "255.255.255.255" is refused here too.
    in_addr value;
    if (!CIPv4Address::Parse(text, value, false)) ThrowSocketException(kFile, __LINE__, 10022);
    Apply(value, static_cast<unsigned>(prefix));
}

void CIPv4Network::Set(const char* text, const char* mask) {
    in_addr value, maskValue;
    if (!CIPv4Address::Parse(text, value, text != nullptr && std::strcmp(text, "255.255.255.255") == 0))
        ThrowSocketException(kFile, __LINE__, 10022);
    // The all-ones mask is allowed only as the literal dotted text, which gives a single-host /32.
    if (!CIPv4Address::Parse(mask, maskValue, mask != nullptr && std::strcmp(mask, "255.255.255.255") == 0))
        ThrowSocketException(kFile, __LINE__, 10022);
    m_mask = maskValue;
    m_nPrefix = static_cast<unsigned>(__builtin_popcount(maskValue.s_addr));
    m_addr.s_addr = value.s_addr & m_mask.s_addr;
    m_strText.Empty();
}

CSimpleString CIPv4Network::ToString() {
    if (m_strText.IsEmpty()) {
        char buffer[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &m_addr, buffer, sizeof buffer);
        m_strText.Format("%s/%u", buffer, m_nPrefix);
    }
    return m_strText;
}

bool CIPv4Network::Contains(const in_addr& address) const {
    return (address.s_addr & m_mask.s_addr) == m_addr.s_addr;
}

bool CIPv4Network::Contains(const sockaddr* address) const {
    // A null or non-IPv4 address counts as outside rather than raising.
    if (address == nullptr || address->sa_family != AF_INET) return false;
    sockaddr_in sin;
    std::memcpy(&sin, address, sizeof sin);
    return Contains(sin.sin_addr);
}

bool CIPv4Network::Contains(const IIPAddress& address) const {
    if (address.GetFamily() != AF_INET) return false;
    sockaddr_storage sa;
    // The port plays no part; the address is turned into sockaddr form and checked by the sockaddr
    // overload.
    address.ToSockAddr(sa, 0);
    return Contains(reinterpret_cast<const sockaddr*>(&sa));
}

}  // namespace KVL
