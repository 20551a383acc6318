// CResolver on glibc's resolver: res_nquery/res_nsearch with a state per call, answers
// read with ns_initparse, and the MAILDNSSERVER override of the name server.
#include "kvl/CResolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <resolv.h>
#include <strings.h>
#include <string>
#include <vector>

#include "kvl/CDnsAnswer.h"
#include "kvl/CLogger.h"
#include "kvl/Ipv6Text.h"

namespace KVL {

// Written into failure logs together with the caller's line, as KVL/CResolver:<line>.
static const char* const kFile = "KVL/CResolver";

namespace {

// The name server MAILDNSSERVER names: "a.b.c.d", "a.b.c.d:port", "[v6]", "[v6]:port" or a
// bare IPv6 address. False when the text is none of these.
bool ParseServer(const char* text, sockaddr_storage& out) {
    // Zeroing the whole storage leaves every field the parse does not set, such as padding, IPv6
    // flow and scope, at zero. The family also stays zero until an address parses.
    std::memset(&out, 0, sizeof out);
    std::string s(text);
    std::string host = s, port;
    // In the bracketed form the text between the brackets is the address, and anything after ']'
    // must be ':' and a non-empty port, so "[::1]" uses 53 and "[::1]:" is refused.
    if (!s.empty() && s[0] == '[') {
        std::size_t close = s.find(']');
        if (close == std::string::npos) return false;
        host = s.substr(1, close - 1);
        std::string rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else if (std::count(s.begin(), s.end(), ':') == 1) {
        host = s.substr(0, s.find(':'));
        port = s.substr(s.find(':') + 1);
        if (port.empty()) return false;
    }
    unsigned long portValue = 53;
    if (!port.empty()) {
        // Digits only and at most five of them, so strtoul cannot overflow. The range check then
        // refuses "0" and anything above 65535, such as "70000".
        if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
        portValue = std::strtoul(port.c_str(), nullptr, 10);
        if (portValue == 0 || portValue > 65535) return false;
    }
    // Both views alias the same zeroed storage, and the family written by the branch that succeeds
    // tells which one is valid. IPv4 is tried first.
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&out);
    sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<unsigned short>(portValue));
        return true;
    }
    const char* end = nullptr;
    // Any host that is not dotted IPv4 falls to the IPv6 parser, whose 0 result is taken as
    // success; any other result makes the whole text invalid.
    if (Ipv6StringToAddress(host.c_str(), &end, &sin6->sin6_addr) == 0) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<unsigned short>(portValue));
        return true;
    }
    return false;
}

// An unset MAILDNSSERVER and an empty one both mean no override, so callers test only for nullptr.
const char* OverrideText() {
    const char* text = std::getenv("MAILDNSSERVER");
    return text != nullptr && *text != '\0' ? text : nullptr;
}

// The resolver's calls are declared not to throw, yet they wait at cancellation points (the
// answer, reading resolv.conf). Called straight, a thread cancelled there (CThread::Terminate)
// could not unwind through its caller and the program would end; called through pointers
// the compiler cannot see through, the cancellation unwinds as from any other wait.
int (*volatile g_pInit)(res_state) = res_ninit;
int (*volatile g_pQuery)(res_state, const char*, int, int, unsigned char*, int) = res_nquery;
int (*volatile g_pSearch)(res_state, const char*, int, int, unsigned char*, int) = res_nsearch;

// A resolver state for one lookup, pointed at MAILDNSSERVER when that is set.
class CResolverState {
public:
    // Each failure leaves m_bReady false and a status in m_nStatus, which Run returns before any
    // query is made. A failed res_ninit reports 9002, the server-failure response code.
    CResolverState() : m_bReady(false), m_nStatus(0) {
        std::memset(&m_state, 0, sizeof m_state);
        if (g_pInit(&m_state) != 0) {
            m_nStatus = CResolver::STATUS_RCODE_BASE + 2;
            return;
        }
        // Set only after res_ninit succeeded, so the destructor calls res_nclose only on an
        // initialised state, even when a later step fails.
        m_bInit = true;
        const char* server = OverrideText();
        if (server != nullptr) {
            sockaddr_storage sa;
            // A MAILDNSSERVER that is set but does not parse fails every lookup with
            // STATUS_BAD_SERVER instead of falling back to the configured servers.
            if (!ParseServer(server, sa)) {
                m_nStatus = CResolver::STATUS_BAD_SERVER;
                return;
            }
            if (!Install(sa)) {
                m_nStatus = 14;  // ERROR_OUTOFMEMORY
                return;
            }
        }
        m_bReady = true;
    }
    ~CResolverState() {
        if (m_bInit) res_nclose(&m_state);
    }
    CResolverState(const CResolverState&) = delete;
    CResolverState& operator=(const CResolverState&) = delete;

    bool IsReady() const { return m_bReady; }
    unsigned GetStatus() const { return m_nStatus; }
    res_state Get() { return &m_state; }

private:
    // One name server in place of the configured ones. IPv4 servers live in nsaddr_list;
    // IPv6 servers in the extension list, which res_nclose frees.
    bool Install(const sockaddr_storage& sa) {
        // Frees the extension addresses held for the configured servers and marks every slot's
        // socket as closed, so that no earlier server or socket is used before the one server goes
        // into slot 0.
        for (int i = 0; i < MAXNS; ++i) {
            if (i < m_state.nscount && m_state._u._ext.nsaddrs[i] != nullptr) {
                std::free(m_state._u._ext.nsaddrs[i]);
            }
            m_state._u._ext.nsaddrs[i] = nullptr;
            m_state._u._ext.nssocks[i] = -1;
        }
        m_state._u._ext.nscount = 0;
        m_state.nscount = 1;
        std::memset(&m_state.nsaddr_list[0], 0, sizeof m_state.nsaddr_list[0]);
        if (sa.ss_family == AF_INET) {
            std::memcpy(&m_state.nsaddr_list[0], &sa, sizeof(sockaddr_in));
        } else {
            sockaddr_in6* copy = static_cast<sockaddr_in6*>(std::malloc(sizeof(sockaddr_in6)));
            // If the allocation fails, the constructor reports status 14 and the state is not
            // ready.
            if (copy == nullptr) return false;
            std::memcpy(copy, &sa, sizeof(sockaddr_in6));
            // Slot 0 of the IPv4 list gets AF_UNSPEC so that it names no IPv4 server; the IPv6
            // address lives only in the extension slot.
            m_state.nsaddr_list[0].sin_family = AF_UNSPEC;
            m_state._u._ext.nsaddrs[0] = copy;
        }
        return true;
    }

    struct __res_state m_state;
    bool m_bInit = false;
    bool m_bReady;
    unsigned m_nStatus;
};

// Runs the query and reads the answer. Returns 0, or the status.
class CQuery {
public:
    unsigned Run(const char* name, int type) {
        // Each query gets a fresh state, so MAILDNSSERVER is read and applied again on every
        // lookup and no resolver state is shared between calls.
        CResolverState state;
        if (!state.IsReady()) return state.GetStatus();
        // The name is checked only after the state is ready, so a bad MAILDNSSERVER is reported
        // even for an empty or null name.
        if (name == nullptr || *name == '\0') return CResolver::STATUS_INVALID_NAME;
        // 65536 zero bytes give room for the largest DNS message. The zeroed header lets
        // FailureStatus tell that no response arrived when the resolver wrote nothing.
        m_message.assign(65536, 0);
        // A name with a dot is taken as it stands; a single label goes through the search list.
        int size = static_cast<int>(m_message.size());
        int n = std::strchr(name, '.') != nullptr
                    ? g_pQuery(state.Get(), name, ns_c_in, type, m_message.data(), size)
                    : g_pSearch(state.Get(), name, ns_c_in, type, m_message.data(), size);
        if (n < 0) return FailureStatus(state.Get()->res_h_errno);
        // The length is clipped to the buffer before parsing. An answer that does not parse counts
        // as a failure, not as an answer with no records.
        if (!m_answer.Parse(m_message.data(), std::min(n, size), type)) return CResolver::STATUS_BAD_PACKET;
        return 0;
    }
    const CDnsAnswer& Answer() const { return m_answer; }

private:
    // Reads the header the resolver left in m_message. Example: TRY_AGAIN with a response whose
    // code is 2 gives 9002, while TRY_AGAIN with the header still zero gives STATUS_TIMEOUT. Other
    // error codes become STATUS_INVALID_NAME unless a response with a non-zero code came back.
    unsigned FailureStatus(int herr) const {
        bool answered = (m_message[2] & 0x80) != 0;  // QR bit: a response arrived
        unsigned rcode = m_message[3] & 0x0F;
        switch (herr) {
        case HOST_NOT_FOUND: return CResolver::STATUS_NAME_ERROR;
        case NO_DATA: return CResolver::STATUS_NO_RECORDS;
        case TRY_AGAIN:
            return answered && rcode != 0 ? CResolver::STATUS_RCODE_BASE + rcode : CResolver::STATUS_TIMEOUT;
        default:
            return answered && rcode != 0 ? CResolver::STATUS_RCODE_BASE + rcode : CResolver::STATUS_INVALID_NAME;
        }
    }

    std::vector<unsigned char> m_message;
    CDnsAnswer m_answer;
};

// Runs a lookup: 1 with an answer, 0 for "no such name / no records", -1 after logging a failure.
int Lookup(CQuery& query, const char* name, int type, int line) {
    // The caller's line goes into the log, so failures of each record type can be told apart.
    unsigned status = query.Run(name, type);
    if (status == 0) return 1;
    // A missing name and an empty answer are not failures: the caller sees success with nothing
    // appended.
    if (status == CResolver::STATUS_NAME_ERROR || status == CResolver::STATUS_NO_RECORDS) return 0;
    GetLogger().Error("DnsQuery failed at %s:%d with code 0x%08X", kFile, line, status);
    return -1;
}

bool LookupTexts(const char* name, int type, int line, CStringList& list) {
    CQuery query;
    int rc = Lookup(query, name, type, line);
    // Maps Lookup's three results: 0 gives true with the list untouched, -1 gives false, and 1
    // goes on to append.
    if (rc <= 0) return rc == 0;
    for (const CSimpleString& text : query.Answer().GetTexts()) list.AddTail(text);
    return true;
}

template <typename T>
bool LookupAddresses(const char* name, int type, int line, CList<T>& list) {
    CQuery query;
    int rc = Lookup(query, name, type, line);
    if (rc <= 0) return rc == 0;
    // All addresses of the answer are appended under one hold of the list's lock, and OnModified
    // runs once, after the lock is released.
    list.Lock();
    for (const std::vector<unsigned char>& bytes : query.Answer().GetAddresses()) {
        T value;
        std::memcpy(&value, bytes.data(), sizeof value);
        list.AddTailUnlocked(value);
    }
    list.Unlock();
    list.OnModified();
    return true;
}

}  // namespace

bool CResolver::LookupA(const char* name, CList<in_addr>& list) { return LookupAddresses(name, ns_t_a, __LINE__, list); }

bool CResolver::LookupAAAA(const char* name, CList<in6_addr>& list) {
    // This shortcut answers whatever MAILDNSSERVER says and never creates a resolver state.
    // LookupA has no such case, so an A lookup of "localhost" goes to DNS.
    if (name != nullptr && (strcasecmp(name, "localhost") == 0 || strcasecmp(name, "localhost.") == 0)) {
        list.Lock();
        list.AddTailUnlocked(in6addr_loopback);
        list.Unlock();
        list.OnModified();
        return true;
    }
    return LookupAddresses(name, ns_t_aaaa, __LINE__, list);
}

bool CResolver::LookupCNAME(const char* name, CStringList& list) { return LookupTexts(name, ns_t_cname, __LINE__, list); }

bool CResolver::LookupMX(const char* name, CStringList& list) { return LookupTexts(name, ns_t_mx, __LINE__, list); }

bool CResolver::LookupTXT(const char* name, CStringList& list) { return LookupTexts(name, ns_t_txt, __LINE__, list); }

bool CResolver::LookupPTR(const char* name, CStringList& list) { return LookupTexts(name, ns_t_ptr, __LINE__, list); }

// Maps getaddrinfo errors to the numbers ResolveHostName returns. EAI_AGAIN gives 11002 and
// EAI_FAIL gives 11003. EAI_NODATA (where the platform defines it) and EAI_MEMORY each get a
// number of their own. Every other error, EAI_NONAME included, gives 11001.
static int AddrInfoError(int rc) {
    switch (rc) {
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
    case EAI_MEMORY: return 8;
    default: return 11001;
    }
}

int CResolver::ResolveHostName(const char* host, int family, void* address) {
    if (host == nullptr || *host == '\0') return 11001;
    // The size is taken before the family is checked. Any family other than AF_INET or AF_INET6
    // then returns 10047 before anything is copied.
    std::size_t size = family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    if (family != AF_INET && family != AF_INET6) return 10047;
    if (OverrideText() == nullptr) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* result = nullptr;
        // Only the first result is copied. The hints limit results to TCP stream addresses, so an
        // address is not listed once per socket type.
        int rc = getaddrinfo(host, nullptr, &hints, &result);
        if (rc != 0) return AddrInfoError(rc);
        if (result == nullptr) return 11001;
        if (family == AF_INET) std::memcpy(address, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, size);
        else std::memcpy(address, &reinterpret_cast<sockaddr_in6*>(result->ai_addr)->sin6_addr, size);
        freeaddrinfo(result);
        return 0;
    }
    if (strcasecmp(host, "localhost") == 0 || strcasecmp(host, "localhost.") == 0) {
        if (family == AF_INET) {
            in_addr loopback;
            loopback.s_addr = htonl(INADDR_LOOPBACK);
            std::memcpy(address, &loopback, size);
        } else {
            std::memcpy(address, &in6addr_loopback, size);
        }
        return 0;
    }
    bool ok;
    int count;
    // Only the first address of the answer is written, and only when there is one; otherwise
    // address is left unchanged.
    if (family == AF_INET) {
        CList<in_addr> list;
        ok = LookupA(host, list);
        count = list.GetCount();
        if (count > 0) {
            in_addr first = list.GetHead();
            std::memcpy(address, &first, size);
        }
    } else {
        CList<in6_addr> list;
        ok = LookupAAAA(host, list);
        count = list.GetCount();
        if (count > 0) {
            in6_addr first = list.GetHead();
            std::memcpy(address, &first, size);
        }
    }
    // Any logged lookup failure, a bad MAILDNSSERVER included, becomes 11002. A name with no
    // addresses becomes 11001.
    if (!ok) return 11002;
    return count > 0 ? 0 : 11001;
}

// Without the override, getnameinfo with NI_NAMEREQD does not fall back to the numeric address, so
// an address with no name gives the empty string.
CSimpleString CResolver::LookupHostName(IIPAddress& address) {
    if (OverrideText() == nullptr) {
        sockaddr_storage sa;
        socklen_t length = address.ToSockAddr(sa, 0);
        char host[1024];
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
            return CSimpleString();
        return CSimpleString(host);
    }
    // With the override the PTR name is built here: the address's reverse form plus the IPv4 or
    // IPv6 reverse zone. A failed lookup and an empty answer both give the empty string; otherwise
    // the first name is returned.
    CSimpleString name = address.ToReverseString() + (address.GetFamily() == AF_INET ? ".in-addr.arpa" : ".ip6.arpa");
    CStringList names;
    if (!LookupPTR(name, names) || names.IsEmpty()) return CSimpleString();
    return names.GetHead();
}

}  // namespace KVL
