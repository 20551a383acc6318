// DNS lookups of the whole suite on the system resolver, with a resolver state per call.
// The environment variable MAILDNSSERVER ("address" or "address:port", IPv6 as "[addr]:port")
// replaces the configured name servers for every lookup.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/IIPAddress.h"

namespace KVL {

class CResolver {
public:
    // Each lookup appends its answers to the list (never clears it). A name that does not
    // exist or has no records of the type gives true with nothing appended; any other
    // failure is logged at error level with its status and gives false.
    static bool LookupA(const char* name, CList<in_addr>& list);
    // "localhost" (and "localhost.") give ::1 without a query.
    static bool LookupAAAA(const char* name, CList<in6_addr>& list);
    static bool LookupCNAME(const char* name, CStringList& list);
    // Exchanges in ascending preference; equal preferences keep the answer order.
    static bool LookupMX(const char* name, CStringList& list);
    // Every string of every record is an entry of its own.
    static bool LookupTXT(const char* name, CStringList& list);
    static bool LookupPTR(const char* name, CStringList& list);

    // Name to address for sockets (family AF_INET: in_addr, AF_INET6: in6_addr): 0, or the
    // Windows socket error 11001 (not found), 11002 (temporary failure), 11003 (failure).
    // Without MAILDNSSERVER this is the system's lookup (hosts file, then DNS); with it,
    // "localhost" is the loopback address and every other name is asked of that server.
    static int ResolveHostName(const char* host, int family, void* address);
    // Address to name, as ResolveHostName chooses its source; empty when there is none.
    static CSimpleString LookupHostName(IIPAddress& address);

    // Windows status numbers the lookups report and log.
    enum : unsigned {
        STATUS_TIMEOUT = 1460,       // no answer within the resolver's time-out
        STATUS_INVALID_NAME = 123,   // a name that cannot be queried
        STATUS_RCODE_BASE = 9000,    // 9000 + the answer's response code (9002 server failure)
        STATUS_NAME_ERROR = 9003,    // the name does not exist
        STATUS_NO_RECORDS = 9501,    // the name has no records of the type
        STATUS_BAD_PACKET = 9502,    // an answer that does not parse
        STATUS_BAD_SERVER = 9552,    // MAILDNSSERVER is not an address
    };
};

}  // namespace KVL
