// Sender Policy Framework evaluation: record assembly from TXT strings, the terms this
// server knows, and the limits that keep one evaluation from querying without end.
#include "common/Spf.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/Address.h"
#include "kvl/CResolver.h"
#include "kvl/CharSet.h"

using KVL::CString;

namespace {

const char kVersion[] = "v=spf1 ";

// The qualifier's result for a matching mechanism.
int QualifierResult(char qualifier) {
    switch (qualifier) {
    case '-': return Address::SPF::kFail;
    case '~': return Address::SPF::kSoftFail;
    case '?': return Address::SPF::kNeutral;
    default: return Address::SPF::kPass;
    }
}

// A decimal prefix length: false for an empty text, anything but digits, or a value
// above max.
bool ParsePrefix(const char* text, int max, int& prefix) {
    if (*text == 0) return false;
    int value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > max) return false;
    }
    prefix = value;
    return true;
}

// Compares the first prefix bits of two byte strings.
bool SamePrefix(const unsigned char* a, const unsigned char* b, int prefix) {
    int bytes = prefix / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(bytes)) != 0) return false;
    int bits = prefix % 8;
    if (bits == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
    return (a[bytes] & mask) == (b[bytes] & mask);
}

const unsigned char* ClientBytes(KVL::IIPAddress* client, sockaddr_storage& storage) {
    client->ToSockAddr(storage, 0);
    if (client->GetFamily() == AF_INET)
        return reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr);
    return reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr);
}

bool HasClient(KVL::IIPAddress* client) { return client != nullptr && client->IsSet(); }

// The domain of an a/mx term ("a", "a/24", "a:example.com/24"): the current one when
// the term names none.
CString TermDomain(const CString& term, const char* current) {
    int colon = term.Find(':');
    if (colon < 0) return current;
    CString domain = term.Mid(static_cast<unsigned>(colon + 1));
    int slash = domain.Find('/');
    if (slash >= 0) domain = domain.Left(static_cast<unsigned>(slash));
    return domain.IsEmpty() ? CString(current) : domain;
}

// The prefix of an a/mx term for the client's family: "/n" sets the IPv4 length, "//m"
// the IPv6 one (32 and 128 without them). An IPv4 length never widens an IPv6 match.
// False for a length that is no number or longer than the address.
bool TermPrefix(const CString& term, KVL::IIPAddress* client, int& prefix) {
    bool v6 = HasClient(client) && client->GetFamily() == AF_INET6;
    prefix = v6 ? 128 : 32;
    int slash = term.Find('/');
    if (slash < 0) return true;
    CString lengths = term.Mid(static_cast<unsigned>(slash + 1));
    int dual = lengths.Find("//");
    CString four = lengths, six;
    if (lengths.StartsWith("/")) {
        four.Empty();
        six = lengths.Mid(1);
    } else if (dual >= 0) {
        four = lengths.Left(static_cast<unsigned>(dual));
        six = lengths.Mid(static_cast<unsigned>(dual + 2));
    }
    int ignored;
    if (!four.IsEmpty() && !ParsePrefix(four, 32, v6 ? ignored : prefix)) return false;
    if (!six.IsEmpty() && !ParsePrefix(six, 128, v6 ? prefix : ignored)) return false;
    return !lengths.IsEmpty();
}

// Splits "network/prefix" of an ip4/ip6 term; false for a prefix that is no number or
// above max.
bool SplitNetwork(const CString& text, int max, CString& network, int& prefix) {
    int slash = text.Find('/');
    prefix = max;
    if (slash < 0) {
        network = text;
        return true;
    }
    network = text.Left(static_cast<unsigned>(slash));
    return ParsePrefix(text.Mid(static_cast<unsigned>(slash + 1)), max, prefix);
}

// Counts one term that costs DNS queries; false (and the evaluation stops) past the limit.
bool CountDnsTerm(Address::SPF::CGuard& guard) {
    if (++guard.nDnsTerms > Address::SPF::kMaxDnsTerms) guard.bStopped = true;
    return !guard.bStopped;
}

// The record text of the domain's TXT strings; empty when it has none.
CString AssembleRecord(const KVL::CStringList& strings) {
    CString record;
    for (KVL::CStringList::CIterator it(strings); it.HasNext();) {
        CString text = it.Next();
        if (text.StartsWith(kVersion)) record = text;
        else if (!record.IsEmpty() && record[record.GetLength() - 1] == ' ') record += text;
    }
    return record;
}

// Evaluates a nested domain (include or redirect). A domain already being evaluated is
// a loop: the evaluation stops.
int Nested(const char* sender, const CString& domain, KVL::IIPAddress* client, Address::SPF::CGuard& guard) {
    if (guard.lstPath.Contains(domain, true)) {
        guard.bStopped = true;
        return Address::SPF::kError;
    }
    return Address::SPF::CheckHost(sender, domain, client, guard);
}

}  // namespace

namespace Address::SPF {

int CheckHost(const char* sender, const char* domain, KVL::IIPAddress* client, CGuard& guard) {
    if (guard.bStopped) return kError;
    if (domain == nullptr || *domain == 0) return kError;
    KVL::CStringList strings;
    if (!KVL::CResolver::LookupTXT(domain, strings)) return kNeutral;
    CString record = AssembleRecord(strings);
    if (record.IsEmpty()) return kNeutral;
    KVL::CStringList terms;
    KVL::SplitString(record.Mid(static_cast<unsigned>(record.Find(' ') + 1)), " ", terms, true);
    if (terms.IsEmpty()) return kNeutral;
    guard.lstPath.AddTail(domain);
    int result = EvaluateSpfTerms(terms, domain, client, guard, sender);
    guard.lstPath.RemoveAt(guard.lstPath.GetCount() - 1);
    return guard.bStopped ? kError : result;
}

int CheckHost(const char* sender, const char* domain, KVL::IIPAddress* client) {
    CGuard guard;
    return CheckHost(sender, domain, client, guard);
}

int CheckSender(const char* sender, const char* helo, KVL::IIPAddress* client) {
    CString identity = sender ? sender : "";
    if (identity.IsEmpty()) identity.Format("postmaster@%s", helo ? helo : "");
    CString domain = GetDomainPart(identity);
    if (domain.IsEmpty()) return kError;
    return CheckHost(identity, domain, client);
}

}  // namespace Address::SPF

int EvaluateSpfTerms(const KVL::CStringList& terms, const char* domain, KVL::IIPAddress* client,
                     Address::SPF::CGuard& guard, const char* sender) {
    using namespace Address::SPF;
    KVL::CStringList list(terms);
    for (KVL::CStringList::CIterator it(list); it.HasNext();) {
        if (guard.bStopped) return kError;
        CString term = it.Next();
        char qualifier = '+';
        if (!term.IsEmpty() && KVL::IsCharIn("+-?~", term[0])) {
            qualifier = term[0];
            term = term.Mid(1);
        }
        if (term == "all") return QualifierResult(qualifier);

        if (term.StartsWith("include:")) {
            CString included = term.Mid(8);
            // A domain included before gave no pass then and gives none now.
            if (guard.lstIncluded.Contains(included, true) && !guard.lstPath.Contains(included, true)) continue;
            if (!CountDnsTerm(guard)) return kError;
            guard.lstIncluded.AddTail(included);
            int nested = Nested(sender, included, client, guard);
            if (guard.bStopped) return kError;
            // An include matches when the included record passes; it then decides with its
            // own qualifier, like any other mechanism.
            if (nested == kPass || nested == kReserved) return QualifierResult(qualifier);
            continue;
        }

        bool isA = term == "a" || term.StartsWith("a/") || term.StartsWith("a:");
        bool isMx = term == "mx" || term.StartsWith("mx/") || term.StartsWith("mx:");
        // The mechanisms are evaluated for a plain match ('+'); a match then decides with
        // the term's own qualifier, a "-" or "~" match as much as a "+" one.
        int result = -1;
        if (isA || isMx) {
            if (!CountDnsTerm(guard)) return kError;
            int prefix;
            if (!TermPrefix(term, client, prefix)) return kError;
            CString target = TermDomain(term, domain);
            result = isA ? CheckSpfA(target, prefix, '+', client) : CheckSpfMx(target, prefix, '+', client);
        } else if (term == "ptr" || term.StartsWith("ptr:")) {
            if (!CountDnsTerm(guard)) return kError;
            if (!HasClient(client)) continue;
            CString named = term.GetLength() > 4 ? term.Mid(4) : CString();
            CString suffix;
            suffix.Format(".%s", named.IsEmpty() ? domain : named.GetBuffer());
            CString host = client->GetHostName();
            if (host.GetLength() >= suffix.GetLength() &&
                host.Right(suffix.GetLength()).CompareNoCase(suffix) == 0)
                return QualifierResult(qualifier);
            continue;
        } else if (term.StartsWith("ip4:") || term.StartsWith("ip6:")) {
            bool v6 = term[2] == '6';
            CString network;
            int prefix;
            if (!SplitNetwork(term.Mid(4), v6 ? 128 : 32, network, prefix)) return kError;
            result = v6 ? CheckSpfIp6(network, prefix, '+', client) : CheckSpfIp4(network, prefix, '+', client);
        } else if (term.StartsWith("exists:") || term.StartsWith("exp=")) {
            continue;
        } else if (term.StartsWith("redirect=")) {
            if (!CountDnsTerm(guard)) return kError;
            return Nested(sender, term.Mid(9), client, guard);
        } else {
            return kError;
        }
        if (result == kPass || result == kReserved) return QualifierResult(qualifier);
        if (result == kError) return result;
    }
    return kNeutral;
}

int CheckSpfA(const char* domain, int prefix, char qualifier, KVL::IIPAddress* client) {
    using namespace Address::SPF;
    if (!HasClient(client)) return kNeutral;
    sockaddr_storage storage;
    const unsigned char* own = ClientBytes(client, storage);
    bool match = false;
    if (client->GetFamily() == AF_INET) {
        if (prefix > 32) return kError;
        KVL::CList<in_addr> records;
        if (!KVL::CResolver::LookupA(domain, records)) return kError;
        for (KVL::CList<in_addr>::CIterator it(records); it.HasNext() && !match;) {
            in_addr a = it.Next();
            match = SamePrefix(own, reinterpret_cast<const unsigned char*>(&a), prefix);
        }
    } else if (client->GetFamily() == AF_INET6) {
        if (prefix > 128) return kError;
        KVL::CList<in6_addr> records;
        if (!KVL::CResolver::LookupAAAA(domain, records)) return kError;
        for (KVL::CList<in6_addr>::CIterator it(records); it.HasNext() && !match;) {
            in6_addr a = it.Next();
            match = SamePrefix(own, a.s6_addr, prefix);
        }
    } else {
        return kError;
    }
    return match ? QualifierResult(qualifier) : kNeutral;
}

int CheckSpfMx(const char* domain, int prefix, char qualifier, KVL::IIPAddress* client) {
    using namespace Address::SPF;
    KVL::CStringList hosts;
    if (!KVL::CResolver::LookupMX(domain, hosts)) return kError;
    for (KVL::CStringList::CIterator it(hosts); it.HasNext();) {
        CString host = it.Next();
        int result = CheckSpfA(host, prefix, qualifier, client);
        if (result == kPass || result == kReserved || result == kError) return result;
    }
    return kNeutral;
}

int CheckSpfIp4(const char* network, int prefix, char qualifier, KVL::IIPAddress* client) {
    using namespace Address::SPF;
    if (!HasClient(client)) return kNeutral;
    in_addr net;
    if (prefix < 0 || prefix > 32 || inet_pton(AF_INET, network, &net) != 1) return kError;
    if (client->GetFamily() != AF_INET) return kNeutral;
    sockaddr_storage storage;
    const unsigned char* own = ClientBytes(client, storage);
    return SamePrefix(own, reinterpret_cast<const unsigned char*>(&net), prefix) ? QualifierResult(qualifier) : kNeutral;
}

int CheckSpfIp6(const char* network, int prefix, char qualifier, KVL::IIPAddress* client) {
    using namespace Address::SPF;
    if (!HasClient(client)) return kNeutral;
    in6_addr net;
    if (prefix < 0 || prefix > 128 || inet_pton(AF_INET6, network, &net) != 1) return kError;
    if (client->GetFamily() != AF_INET6) return kNeutral;
    sockaddr_storage storage;
    const unsigned char* own = ClientBytes(client, storage);
    return SamePrefix(own, net.s6_addr, prefix) ? QualifierResult(qualifier) : kNeutral;
}
