// IPv6 address: parsing, printing, the reversed nibble form and the host name.
#include "kvl/CIPv6Address.h"

#include <cstring>

#include "kvl/CResolver.h"
#include "kvl/Ipv6Text.h"

namespace KVL {

static const char* const kFile = "KVL/CIPv6Address";

// Starts with an all-zero address and m_bSet false; the three cached texts start empty, so each is
// built on its first request.
CIPv6Address::CIPv6Address() : m_bSet(false) { std::memset(&m_addr, 0, sizeof m_addr); }

CIPv6Address::CIPv6Address(const in6_addr& address) : CIPv6Address() { Store(address); }

// Every setter ends here. Clearing the three cached texts is what makes ToString, ToReverseString
// and GetHostName rebuild from the new address; without it they would keep returning the text of
// the previous one.
void CIPv6Address::Store(const in6_addr& address) {
    m_addr = address;
    m_bSet = true;
    m_strText.Empty();
    m_strReverse.Empty();
    m_strHostName.Empty();
}

void CIPv6Address::Set(const in6_addr& address) { Store(address); }

void CIPv6Address::Set(const sockaddr* address) {
    if (address == nullptr) ThrowNullPointerException(kFile, __LINE__);
    // Any other family is refused before the copy below, which reads sizeof(sockaddr_in6) bytes,
    // so the caller must pass a structure at least that large.
    if (address->sa_family != AF_INET6) ThrowSocketException(kFile, __LINE__, 10047);
    sockaddr_in6 sin6;
    std::memcpy(&sin6, address, sizeof sin6);
    Store(sin6.sin6_addr);
}

void CIPv6Address::Set(const char* text) {
    in6_addr value;
    const char* end = nullptr;
    // A text that does not parse throws before Store, so the object keeps its previous address and
    // cached texts.
    if (Ipv6StringToAddress(text, &end, &value) != 0) ThrowSocketException(kFile, __LINE__, 10022);
    Store(value);
}

CSimpleString CIPv6Address::ToString() {
    // An empty cache means "not built yet"; the text is built once per stored address.
    if (m_strText.IsEmpty()) {
        char buffer[IPV6_TEXT_SIZE];
        m_strText = Ipv6AddressToString(m_addr, buffer);
    }
    return m_strText;
}

// Walks the bytes from last to first, writing the low nibble and then the high nibble, each
// followed by a dot. For ::1 the last byte 0x01 gives "1.0.", and the 15 zero bytes give "0.0."
// each, so the result is "1.0.0.…0" with 32 digits.
CSimpleString CIPv6Address::ToReverseString() {
    if (m_strReverse.IsEmpty()) {
        static const char digits[] = "0123456789abcdef";
        char buffer[64];
        char* p = buffer;
        for (int i = 15; i >= 0; --i) {
            *p++ = digits[m_addr.s6_addr[i] & 0x0F];
            *p++ = '.';
            *p++ = digits[m_addr.s6_addr[i] >> 4];
            *p++ = '.';
        }
        // Overwrites the trailing dot with the terminator, so the 64-byte buffer holds exactly 32
        // digits, 31 dots and the NUL.
        p[-1] = '\0';
        m_strReverse = buffer;
    }
    return m_strReverse;
}

// When the lookup returns nothing, or only the numeric text, the bracketed numeric form (for ::1,
// "[::1]") is stored instead. That text is never empty, so a failed lookup is not repeated for the
// same address.
CSimpleString CIPv6Address::GetHostName() {
    if (m_strHostName.IsEmpty()) {
        m_strHostName = CResolver::LookupHostName(*this);
        CSimpleString text = ToString();
        if (m_strHostName.IsEmpty() || m_strHostName == text) m_strHostName.Format("[%s]", text.GetBuffer());
    }
    return m_strHostName;
}

bool CIPv6Address::IsLoopback() const { return IN6_IS_ADDR_LOOPBACK(&m_addr); }

// Masks off the lowest bit of the first byte, so both 0xFC and 0xFD match.
bool CIPv6Address::IsPrivate() const { return (m_addr.s6_addr[0] & 0xFE) == 0xFC; }

// The first byte must be 0xFE and the second must have its top two bits equal to 10, so 0x80 to
// 0xBF match.
bool CIPv6Address::IsLinkLocal() const { return m_addr.s6_addr[0] == 0xFE && (m_addr.s6_addr[1] & 0xC0) == 0x80; }

// Zeroes the whole storage first, so the flow info and scope id come out 0. The return value is
// the length to pass together with the structure.
socklen_t CIPv6Address::ToSockAddr(sockaddr_storage& out, unsigned short port) const {
    std::memset(&out, 0, sizeof out);
    sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = m_addr;
    return sizeof(sockaddr_in6);
}

}  // namespace KVL
