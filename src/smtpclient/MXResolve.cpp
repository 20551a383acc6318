// MX resolution and host-name resolution for the SMTP client.
#include "smtpclient/MXResolve.h"

#include <arpa/inet.h>
#include <atomic>
#include <strings.h>

#include "common/AddressLiteral.h"

#include "kvl/CIPv4Address.h"
#include "kvl/CResolver.h"

namespace {

// Deepest alias level followed: starting at depth 0, a CNAME loop gives up with kResolveTooDeep
// after 11 lookups, at depth 11.
constexpr int kMaxDepth = 10;

// Set by SetRouteAdapters and read atomically; null means the program's own instance.
std::atomic<KVL::CNetworkAdapters*> g_pAdapters{nullptr};

// Appends the AAAA, then the A addresses of name (as the families allow) as entries named
// entryName.
void AppendAddresses(CSmartHostList& list, const char* name, const char* entryName, int port, int mode) {
    // A family is asked for only while the adapters report it, and IPv6 entries land before IPv4
    // ones.
    KVL::CNetworkAdapters& adapters = GetRouteAdapters();
    if (adapters.HasIPv6()) {
        KVL::CList<in6_addr> addresses;
        KVL::CResolver::LookupAAAA(name, addresses);
        for (KVL::CList<in6_addr>::CIterator it(addresses); it.HasNext();)
            list.AddTail(CSmartHost(entryName, mode, KVL::CSocketEndPoint(it.Next(), static_cast<unsigned short>(port))));
    }
    if (adapters.HasIPv4()) {
        KVL::CList<in_addr> addresses;
        KVL::CResolver::LookupA(name, addresses);
        for (KVL::CList<in_addr>::CIterator it(addresses); it.HasNext();)
            list.AddTail(CSmartHost(entryName, mode, KVL::CSocketEndPoint(it.Next(), static_cast<unsigned short>(port))));
    }
}

}  // namespace

KVL::CNetworkAdapters& GetRouteAdapters() {
    KVL::CNetworkAdapters* adapters = g_pAdapters.load();
    return adapters ? *adapters : KVL::CNetworkAdapters::Instance();
}

void SetRouteAdapters(KVL::CNetworkAdapters* adapters) { g_pAdapters.store(adapters); }

int ResolveMX(CSmartHostList& list, bool backup, const char* domain, int depth) {
    if (depth > kMaxDepth) return kResolveTooDeep;
    KVL::CStringList exchanges;
    KVL::CResolver::LookupMX(domain, exchanges);
    // Only a lone exchange that is empty or "." marks the domain as taking no mail; nothing is
    // appended then.
    if (!exchanges.IsEmpty()) {
        if (exchanges.GetCount() == 1) {
            KVL::CString only = exchanges.GetHead();
            if (only.IsEmpty() || only == ".") return kResolveNullMX;
        }
        // Exchanges are taken in lookup order, each under its own name on port 25 with STARTTLS;
        // backup stops after the first.
        for (KVL::CStringList::CIterator it(exchanges); it.HasNext();) {
            KVL::CString exchange = it.Next();
            AppendAddresses(list, exchange, exchange, kSmtpPort, kModeStartTLS);
            if (backup) break;
        }
        // Done even when no exchange resolved, so the list may be empty.
        return kResolveDone;
    }
    // With no MX, aliases are followed before falling back to the domain's own addresses.
    KVL::CStringList targets;
    KVL::CResolver::LookupCNAME(domain, targets);
    if (!targets.IsEmpty()) {
        int result = kResolveDone;
        for (KVL::CStringList::CIterator it(targets); it.HasNext();) {
            KVL::CString target = it.Next();
            // Failures are or-ed, so one target too deep (1) and another with a null MX (4) give
            // 5.
            result |= ResolveMX(list, backup, target, depth + 1);
        }
        // A failure is reported only while the list is still empty. Result 5 with entries in the
        // list returns kResolveDone.
        return result != kResolveDone && list.IsEmpty() ? result : kResolveDone;
    }
    // Neither MX nor alias: the domain's own addresses are its one host.
    AppendAddresses(list, domain, domain, kSmtpPort, kModeStartTLS);
    return kResolveDone;
}

int ResolveDestination(CSmartHostList& list, bool backup, const char* domain) {
    in_addr v4;
    in6_addr v6;
    // A literal names its one destination, named by its bare address, which a certificate
    // names it by. One of a family this machine cannot reach fails at once: no other host
    // could take its mail.
    auto append = [&list](const KVL::CSocketEndPoint& endPoint) {
        // Checked before appending, so an unreachable literal leaves the list untouched.
        if (!IsReachable(endPoint)) return static_cast<int>(kResolveNoFamily);
        list.AddTail(CSmartHost(endPoint.GetAddress()->ToString(), kModeStartTLS, endPoint));
        return static_cast<int>(kResolveDone);
    };
    // A null domain is read as an empty string.
    switch (ReadAddressLiteral(domain ? domain : "", &v4, &v6)) {
    case LiteralForm::ipv4: return append(KVL::CSocketEndPoint(v4, kSmtpPort));
    case LiteralForm::ipv6: return append(KVL::CSocketEndPoint(v6, kSmtpPort));
    case LiteralForm::malformed: return kResolveBadLiteral;
    case LiteralForm::name: break;
    }
    return ResolveMX(list, backup, domain, 0);
}

bool IsReachable(const KVL::CSocketEndPoint& endPoint, bool fresh) {
    KVL::CNetworkAdapters& adapters = GetRouteAdapters();
    // Refresh first, so the answer reflects the interfaces as they are now.
    if (fresh) adapters.Refresh();
    const KVL::IIPAddress* address = endPoint.GetAddress();
    // An end point without an address is never reachable.
    return address != nullptr && adapters.CanReach(endPoint.GetFamily(), address->IsLoopback());
}

int ResolveHostName(CSmartHostList& list, int port, const char* name, int mode, int depth) {
    if (depth > kMaxDepth) return kResolveTooDeep;
    KVL::CStringList targets;
    KVL::CResolver::LookupCNAME(name, targets);
    if (!targets.IsEmpty()) {
        int result = kResolveDone;
        for (KVL::CStringList::CIterator it(targets); it.HasNext();) {
            KVL::CString target = it.Next();
            // Each target is resolved into its own list, so the renaming below touches only the
            // new entries.
            CSmartHostList found;
            result |= ResolveHostName(found, port, target, mode, depth + 1);
            for (CSmartHostList::CIterator f(found); f.HasNext();) {
                CSmartHost entry = f.Next();
                // Entries carry the name asked for, not the alias target.
                entry.m_strHost = name;
                list.AddTail(entry);
            }
        }
        // As in ResolveMX: an error only while the list is still empty.
        return result != kResolveDone && list.IsEmpty() ? result : kResolveDone;
    }
    AppendAddresses(list, name, name, port, mode);
    return kResolveDone;
}

int ResolveHost(CSmartHostList& list, int port, const char* text, int mode) {
    KVL::CNetworkAdapters& adapters = GetRouteAdapters();
    in6_addr v6;
    constexpr char kTag[] = "IPv6:";
    // The tag is matched without regard to case, and sizeof kTag - 1 is its 5 characters.
    // "ipv6:::1" leaves "::1".
    const char* v6Text = ::strncasecmp(text, kTag, sizeof kTag - 1) == 0 ? text + sizeof kTag - 1 : text;
    // An IPv6 literal is used only while the adapters have IPv6. Otherwise the text goes on to the
    // IPv4 test and then to the name lookup.
    if (adapters.HasIPv6() && inet_pton(AF_INET6, v6Text, &v6) == 1) {
        list.AddTail(CSmartHost(v6Text, mode, KVL::CSocketEndPoint(v6, static_cast<unsigned short>(port))));
        return kResolveDone;
    }
    in_addr v4;
    // The IPv4 test reads the whole text, so the "IPv6:" tag applies only to IPv6.
    if (adapters.HasIPv4() && inet_pton(AF_INET, text, &v4) == 1) {
        list.AddTail(CSmartHost(text, mode, KVL::CSocketEndPoint(v4, static_cast<unsigned short>(port))));
        return kResolveDone;
    }
    // Anything that is not a usable literal is resolved as a name, from depth 0.
    return ResolveHostName(list, port, text, mode, 0);
}
