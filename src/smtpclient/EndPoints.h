// The addresses of one SMTP server named on a command line: an address literal as it
// stands, a host name through the resolver (IPv6 first, then IPv4).
#pragma once
#include "kvl/CList.h"
#include "kvl/CSocketEndPoint.h"

using CEndPointList = KVL::CList<KVL::CSocketEndPoint>;

// Appends the end points of host at port to list; the list stays empty when the host
// does not resolve.
void ResolveEndPoints(const char* host, int port, CEndPointList& list);
