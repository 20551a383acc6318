// IPv4 address: parsing, printing, the reversed DNS-list form and the host name.
#include "kvl/CIPv4Address.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>

#include "kvl/CResolver.h"

namespace KVL {

static const char* const kFile = "KVL/CIPv4Address";

CIPv4Address::CIPv4Address() : m_bSet(false) { m_addr.s_addr = 0; }

CIPv4Address::CIPv4Address(const in_addr& address) : CIPv4Address() { Store(address); }

bool CIPv4Address::Parse(const char* text, in_addr& out, bool allowAllOnes) {
    if (text == nullptr || *text == '\0') return false;
    // inet_aton stops quietly at white space; an address text holds none.
    for (const char* p = text; *p; ++p)
        if (std::isspace(static_cast<unsigned char>(*p))) return false;
    in_addr value;
    if (inet_aton(text, &value) == 0) return false;
    if (value.s_addr == INADDR_NONE && !allowAllOnes) return false;
    out = value;
    return true;
}

// Every setter comes through here; emptying the three texts makes the next ToString,
// ToReverseString and GetHostName compute them for the new address.
void CIPv4Address::Store(const in_addr& address) {
    m_addr = address;
    m_bSet = true;
    m_strText.Empty();
    m_strReverse.Empty();
    m_strHostName.Empty();
}

void CIPv4Address::Set(const in_addr& address) { Store(address); }

void CIPv4Address::Set(const sockaddr* address) {
    if (address == nullptr) ThrowNullPointerException(kFile, __LINE__);
    // Only AF_INET is taken; the memcpy reads sizeof(sockaddr_in) bytes, so address must point at
    // least that far.
    if (address->sa_family != AF_INET) ThrowSocketException(kFile, __LINE__, 10047);
    sockaddr_in sin;
    std::memcpy(&sin, address, sizeof sin);
    Store(sin.sin_addr);
}

void CIPv4Address::Set(const char* text) {
    in_addr value;
    // All ones is let through only for the literal dotted text; "4294967295" or "0xffffffff" name
    // the same value and are refused.
    if (!Parse(text, value, text != nullptr && std::strcmp(text, "255.255.255.255") == 0))
        ThrowSocketException(kFile, __LINE__, 10022);
    Store(value);
}

CSimpleString CIPv4Address::ToString() {
    if (m_strText.IsEmpty()) {
        char buffer[INET_ADDRSTRLEN];
        // If inet_ntop fails, the text stays empty and an empty string is returned, to be tried
        // again on the next call.
        if (inet_ntop(AF_INET, &m_addr, buffer, sizeof buffer)) m_strText = buffer;
    }
    return m_strText;
}

CSimpleString CIPv4Address::ToReverseString() {
    if (m_strReverse.IsEmpty()) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&m_addr);
        m_strReverse.Format("%d.%d.%d.%d", b[3], b[2], b[1], b[0]);
    }
    return m_strReverse;
}

CSimpleString CIPv4Address::GetHostName() {
    if (m_strHostName.IsEmpty()) {
        m_strHostName = CResolver::LookupHostName(*this);
        CSimpleString text = ToString();
        if (m_strHostName.IsEmpty() || m_strHostName == text) m_strHostName.Format("[%s]", text.GetBuffer());
    }
    return m_strHostName;
}

bool CIPv4Address::IsLoopback() const { return reinterpret_cast<const unsigned char*>(&m_addr)[0] == 127; }

bool CIPv4Address::IsPrivate() const {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&m_addr);
    // For 172 the second byte's high four bits must be 0001, which means 172.16 to 172.31: 172.31
    // passes (31 & 0xF0 is 16), and 172.32 does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool CIPv4Address::IsLinkLocal() const {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&m_addr);
    return b[0] == 169 && b[1] == 254;
}

// The whole storage is zeroed first, so sin_zero and the padding are zero; the returned length is
// that of sockaddr_in, not of the storage.
socklen_t CIPv4Address::ToSockAddr(sockaddr_storage& out, unsigned short port) const {
    std::memset(&out, 0, sizeof out);
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = m_addr;
    return sizeof(sockaddr_in);
}

}  // namespace KVL
