// Sender Policy Framework check of a sender domain against the connecting client: the
// subset of the record language this server evaluates, with its own result rules.
#pragma once
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/IIPAddress.h"

namespace Address::SPF {

enum : int {
    kNeutral = 0,   // no record, no matching term, or a match with "?"
    kPass = 1,
    kFail = 2,      // a matching term with "-" ("-all")
    kSoftFail = 3,  // a matching term with "~" ("~all")
    kReserved = 4,  // treated like pass by callers; never produced here
    kError = 5,     // empty domain, unknown term, bad network, DNS failure, limits exceeded
};

// Terms that cost DNS queries (include, a, mx, ptr, redirect) allowed in one evaluation.
constexpr int kMaxDnsTerms = 10;

// The state one evaluation shares with its nested includes and redirects.
struct CGuard {
    KVL::CStringList lstIncluded;  // every domain included so far
    KVL::CStringList lstPath;      // the domains being evaluated, outermost first
    int nDnsTerms = 0;
    // Set when a limit or a loop stopped the evaluation: every level then gives kError.
    bool bStopped = false;
};

// The result code for the client sending as a sender of the domain. sender is passed on
// to nested checks only.
int CheckHost(const char* sender, const char* domain, KVL::IIPAddress* client, CGuard& guard);
int CheckHost(const char* sender, const char* domain, KVL::IIPAddress* client);

// The check MAIL FROM makes: the sender's domain, or the HELO name's postmaster for the
// null sender; an identity without a domain gives kError without a lookup.
int CheckSender(const char* sender, const char* helo, KVL::IIPAddress* client);

// Whether MAIL FROM treats a result as a violation: fail always, softfail and neutral
// unless they are accepted.
inline bool IsViolation(int result, bool acceptSoftFail, bool acceptNeutral) {
    return result == kFail || (result == kSoftFail && !acceptSoftFail) || (result == kNeutral && !acceptNeutral);
}

}  // namespace Address::SPF

int EvaluateSpfTerms(const KVL::CStringList& terms, const char* domain, KVL::IIPAddress* client,
                     Address::SPF::CGuard& guard, const char* sender);
// The a mechanism for one domain: its A (IPv4 client) or AAAA (IPv6 client) records
// masked to the prefix against the client's address.
int CheckSpfA(const char* domain, int prefix, char qualifier, KVL::IIPAddress* client);
// The a mechanism for each mail host of the domain, in preference order.
int CheckSpfMx(const char* domain, int prefix, char qualifier, KVL::IIPAddress* client);
int CheckSpfIp4(const char* network, int prefix, char qualifier, KVL::IIPAddress* client);
int CheckSpfIp6(const char* network, int prefix, char qualifier, KVL::IIPAddress* client);
