// CNetworkAdapters on getifaddrs: the address families this host can use, cached.
#include "kvl/CNetworkAdapters.h"

#include <cstring>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "kvl/CTime.h"

namespace KVL {

CNetworkAdapters::CNetworkAdapters() : m_bHasIPv4(false), m_bHasIPv6(false), m_tLastCheck(0) {}

CNetworkAdapters& CNetworkAdapters::Instance() {
    static CNetworkAdapters instance;
    return instance;
}

static bool IsTunnelType(unsigned short type) {
    switch (type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE
    case ARPHRD_NONE:  // tun devices
        return true;
    default: return false;
    }
}

void CNetworkAdapters::Examine(const ifaddrs* list, bool& hasIPv4, bool& hasIPv6) {
    hasIPv4 = hasIPv6 = false;
    // The link entries (AF_PACKET) carry each interface's hardware type.
    std::vector<std::string> tunnels;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
        sockaddr_ll ll;
        std::memcpy(&ll, i->ifa_addr, sizeof ll);
        if (IsTunnelType(ll.sll_hatype)) tunnels.push_back(i->ifa_name ? i->ifa_name : "");
    }
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_RUNNING) == 0) continue;
        if (i->ifa_flags & IFF_LOOPBACK) continue;
        bool tunnel = false;
        for (const std::string& t : tunnels)
            if (i->ifa_name && t == i->ifa_name) tunnel = true;
        if (tunnel) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, i->ifa_addr, sizeof sin);
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&sin.sin_addr);
            if (b[0] != 127 && !(b[0] == 169 && b[1] == 254)) hasIPv4 = true;
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
            if ((sin6.sin6_addr.s6_addr[0] & 0xE0) == 0x20) hasIPv6 = true;
        }
    }
}

bool CNetworkAdapters::ReadAdapters(bool& hasIPv4, bool& hasIPv6) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    Examine(list, hasIPv4, hasIPv6);
    freeifaddrs(list);
    return true;
}

std::int64_t CNetworkAdapters::Now() const { return CTime::GetSteadySeconds(); }

void CNetworkAdapters::Refresh() {
    bool v4 = false, v6 = false;
    if (!ReadAdapters(v4, v6)) return;
    m_bHasIPv4 = v4;
    m_bHasIPv6 = v6;
    m_tLastCheck = Now();
    m_bChecked = true;
}

void CNetworkAdapters::RefreshIfOld(bool cached) {
    // Never checked: the monotonic clock may still be near its start, at boot.
    if (!m_bChecked || Now() - m_tLastCheck > (cached ? 3600 : 60)) Refresh();
}

bool CNetworkAdapters::HasIPv4() {
    RefreshIfOld(m_bHasIPv4);
    return m_bHasIPv4;
}

bool CNetworkAdapters::HasIPv6() {
    RefreshIfOld(m_bHasIPv6);
    return m_bHasIPv6;
}

}  // namespace KVL
