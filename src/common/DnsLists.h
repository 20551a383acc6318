// DNS-based block and white lists: an IP address or a domain name asked of list zones,
// the hops of a mail, and the rule that some senders must come from their provider.
#pragma once
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/IIPAddress.h"

class CAccessList;

// True when name is listed in the entry's zone ("zone" or "zone=answer,answer"); the
// reason is the first TXT string of the query name when fetchReason is set and there is
// one, else the zone.
bool QueryDnsList(const char* name, const char* entry, KVL::CString& reason, bool fetchReason);
// The number of zones listing the address when it reaches limit, else 0. The reasons of
// the hits are joined with ",". TXT reasons are fetched only for a limit of 1.
int CheckDnsLists(KVL::IIPAddress& address, const KVL::CStringList& entries, KVL::CString& reason, int limit);
// 1 when a zone lists the name (the first hit gives the reason), else 0.
int CheckRhsLists(const char* name, const KVL::CStringList& entries, KVL::CString& reason);
// True when an entry "name/sender pattern/host pattern" covers the sender but not the
// client's host name; provider is then the entry's name.
bool CheckLimitedProviders(const char* sender, const char* hostName, const KVL::CStringList& entries,
                           KVL::CString& provider);

// The hop addresses of a mail (texts, "IPv6:" before an IPv6 one) against the DNS lists
// of connections and the deny list: true for the first listed hop, with its address text
// and the list's reason ("access-files" for the deny list). Hops in the trusted list are
// skipped; the DNS lists are asked only with checkDns set.
bool CheckHopAddresses(const KVL::CStringList& hops, CAccessList& trusted, const KVL::CStringList& zones,
                       CAccessList& deny, bool checkDns, KVL::CString& hop, KVL::CString& list);

// What a listing does to a connection or a mail, from the quarantine and score settings
// of the check.
enum class EListAction { Reject, Quarantine, Score };
inline EListAction ChooseListAction(bool quarantine, bool score) {
    return quarantine ? EListAction::Quarantine : score ? EListAction::Score : EListAction::Reject;
}
