// DNS-based block and white lists over the suite's resolver.
#include "common/DnsLists.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "common/AccessList.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CIPv6Address.h"
#include "kvl/CLogger.h"
#include "kvl/CResolver.h"

using KVL::CString;

namespace {

// DebugLogging, read once for the process at the first query.
bool DebugLogging() {
    // A negative value means the setting has not been read yet; threads that get here at the same
    // time may each read the setting and store it.
    static std::atomic<int> level{-1};
    int value = level.load();
    if (value < 0) {
        value = KVL::GetConfig().GetInt("DebugLogging", 0);
        level.store(value);
    }
    return value > 0;
}

}  // namespace

bool QueryDnsList(const char* name, const char* entry, CString& reason, bool fetchReason) {
    if (DebugLogging()) KVL::GetLogger().Warning("checking %s against %s", name, entry);
    CString text = entry;
    int equals = text.Find('=');
    CString zone = equals < 0 ? text : text.Left(static_cast<unsigned>(equals));
    CString answers = equals < 0 ? CString() : text.Mid(static_cast<unsigned>(equals + 1));

    CString query;
    query.Format("%s.%s.", name, zone.GetBuffer());
    in_addr address;
    // Any nonzero result from the A lookup means not listed; it is never reported as an error.
    if (KVL::CResolver::ResolveHostName(query, AF_INET, &address) != 0) return false;
    // Only the one IPv4 answer returned is checked: it is compared, in dotted text, with the
    // expected answers.
    if (!answers.IsEmpty()) {
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        KVL::CStringList expected;
        KVL::SplitString(answers, ",", expected, true);
        if (!expected.Contains(dotted)) return false;
    }
    // The reason is the zone without its answers part, unless a TXT string replaces it below.
    reason = zone;
    if (fetchReason) {
        KVL::CStringList texts;
        // A failed or empty TXT lookup keeps the zone as the reason.
        if (KVL::CResolver::LookupTXT(query, texts) && !texts.IsEmpty()) reason = texts.GetHead();
    }
    return true;
}

int CheckDnsLists(KVL::IIPAddress& address, const KVL::CStringList& entries, CString& reason, int limit) {
    reason.Empty();
    // A limit of zero or less makes no lookups.
    if (limit <= 0) return 0;
    // A copy, so a reload of the list file never waits for these lookups.
    KVL::CStringList zones(entries);
    CString reverse = address.ToReverseString();
    int hits = 0;
    // The loop stops once limit hits are found, so later zones are not asked. With limit 2 and
    // zones A, B and C, where A and B list the address, C is never queried.
    for (KVL::CStringList::CIterator it(zones); it.HasNext() && hits < limit;) {
        CString entry = it.Next();
        CString found;
        // Only with a limit of 1 can a single hit's TXT text become the whole reason.
        if (!QueryDnsList(reverse, entry, found, limit == 1)) continue;
        ++hits;
        if (!reason.IsEmpty()) reason += ",";
        reason += found;
    }
    // With limit 2 and one hit the result is 0, while reason still holds that hit's zone.
    return hits >= limit ? hits : 0;
}

int CheckRhsLists(const char* name, const KVL::CStringList& entries, CString& reason) {
    reason.Empty();
    KVL::CStringList zones(entries);
    for (KVL::CStringList::CIterator it(zones); it.HasNext();) {
        CString entry = it.Next();
        // The name is queried as given, not reversed. QueryDnsList writes reason only on a hit, so
        // misses leave it empty.
        if (QueryDnsList(name, entry, reason, true)) return 1;
    }
    return 0;
}

bool CheckLimitedProviders(const char* sender, const char* hostName, const KVL::CStringList& entries,
                           CString& provider) {
    KVL::CStringList list(entries);
    for (KVL::CStringList::CIterator it(list); it.HasNext();) {
        CString entry = it.Next();
        KVL::CStringList pieces;
        KVL::SplitString(entry, "/", pieces, false);
        // An entry is skipped unless it splits into exactly three pieces: provider, sender pattern
        // and host pattern.
        if (pieces.GetCount() != 3) continue;
        bool senderMatches = sender != nullptr && *sender != 0 && KVL::MatchWildcardNoCase(sender, pieces.GetAt(1));
        if (!senderMatches) continue;
        bool hostMatches = hostName != nullptr && *hostName != 0 && KVL::MatchWildcardNoCase(hostName, pieces.GetAt(2));
        if (!hostMatches) {
            provider = pieces.GetAt(0);
            return true;
        }
    }
    return false;
}

bool CheckHopAddresses(const KVL::CStringList& hops, CAccessList& trusted, const KVL::CStringList& zones,
                       CAccessList& deny, bool checkDns, CString& hop, CString& list) {
    KVL::CStringList addresses(hops);
    for (KVL::CStringList::CIterator it(addresses); it.HasNext();) {
        CString text = it.Next();
        KVL::CIPv4Address v4;
        KVL::CIPv6Address v6;
        KVL::IIPAddress* address;
        try {
            // The five characters of "IPv6:" are stripped before parsing.
            if (text.StartsWithNoCase("IPv6:")) {
                v6.Set(text.Mid(5).GetBuffer());
                address = &v6;
            } else {
                v4.Set(text.GetBuffer());
                address = &v4;
            }
        } catch (const KVL::CSocketException&) {
            continue;  // a hop that names no address cannot be listed
        }
        // A trusted hop is skipped before both the DNS and the deny checks.
        if (trusted.Contains(*address)) continue;
        CString reason;
        // A limit of 1 means one zone is enough and its TXT reason is fetched. The DNS lists come
        // before the deny list, so a hop on both reports the DNS reason.
        if (checkDns && CheckDnsLists(*address, zones, reason, 1) != 0) {
            hop = address->ToString();
            list = reason;
            return true;
        }
        // The deny list is checked even when checkDns is off.
        if (deny.Contains(*address)) {
            hop = address->ToString();
            list = "access-files";
            return true;
        }
    }
    return false;
}
