// ResolveEndPoints: a literal needs no lookup; a name may have addresses of both families.
#include "smtpclient/EndPoints.h"

#include <arpa/inet.h>

#include "kvl/CResolver.h"

// An IPv6 literal is tried before an IPv4 one, and a literal is appended alone with no lookup.
void ResolveEndPoints(const char* host, int port, CEndPointList& list) {
    // A null or empty host appends nothing.
    if (host == nullptr || *host == '\0') return;
    // The port is cut to 16 bits, so 65537 becomes 1.
    auto portNumber = static_cast<unsigned short>(port);
    in6_addr v6;
    in_addr v4;
    if (inet_pton(AF_INET6, host, &v6) == 1) {
        list.AddTail(KVL::CSocketEndPoint(v6, portNumber));
        return;
    }
    if (inet_pton(AF_INET, host, &v4) == 1) {
        list.AddTail(KVL::CSocketEndPoint(v4, portNumber));
        return;
    }
    // Each family is looked up on its own, so a name with only an A record still yields its IPv4
    // end point.
    if (KVL::CResolver::ResolveHostName(host, AF_INET6, &v6) == 0) list.AddTail(KVL::CSocketEndPoint(v6, portNumber));
    if (KVL::CResolver::ResolveHostName(host, AF_INET, &v4) == 0) list.AddTail(KVL::CSocketEndPoint(v4, portNumber));
}
