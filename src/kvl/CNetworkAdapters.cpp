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

CNetworkAdapters::CNetworkAdapters() : m_tLastCheck(0) {}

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

void CNetworkAdapters::Examine(const ifaddrs* list, Families& found) {
    found = Families();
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
        int family = i->ifa_addr->sa_family;
        if (i->ifa_flags & IFF_LOOPBACK) {
            if (family == AF_INET) found.loopbackIPv4 = true;
            if (family == AF_INET6) found.loopbackIPv6 = true;
            continue;
        }
        bool tunnel = false;
        for (const std::string& t : tunnels)
            if (i->ifa_name && t == i->ifa_name) tunnel = true;
        if (tunnel) continue;
        if (family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, i->ifa_addr, sizeof sin);
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&sin.sin_addr);
            if (b[0] != 127 && !(b[0] == 169 && b[1] == 254)) found.ipv4 = true;
        } else if (family == AF_INET6) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
            if ((sin6.sin6_addr.s6_addr[0] & 0xE0) == 0x20) found.ipv6 = true;
        }
    }
}

bool CNetworkAdapters::ReadAdapters(Families& found) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    Examine(list, found);
    freeifaddrs(list);
    return true;
}

std::int64_t CNetworkAdapters::Now() const { return CTime::GetSteadySeconds(); }

void CNetworkAdapters::Refresh() {
    Families found;
    if (!ReadAdapters(found)) return;
    m_families = found;
    m_tLastCheck = Now();
    m_bChecked = true;
}

void CNetworkAdapters::RefreshIfOld(bool cached) {
    // Never checked: the monotonic clock may still be near its start, at boot.
    if (!m_bChecked || Now() - m_tLastCheck > (cached ? 3600 : 60)) Refresh();
}

bool CNetworkAdapters::HasIPv4() {
    RefreshIfOld(m_families.ipv4);
    return m_families.ipv4;
}

bool CNetworkAdapters::HasIPv6() {
    RefreshIfOld(m_families.ipv6);
    return m_families.ipv6;
}

bool CNetworkAdapters::CanReach(int family, bool loopback) {
    if (family != AF_INET && family != AF_INET6) return false;
    if (!loopback) return family == AF_INET ? HasIPv4() : HasIPv6();
    const bool& answer = family == AF_INET ? m_families.loopbackIPv4 : m_families.loopbackIPv6;
    RefreshIfOld(answer);
    return answer;
}

}  // namespace KVL
