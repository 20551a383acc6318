// Turning a recipient's domain into the hosts to try (its mail exchangers in preference
// order, else the domain's own addresses) and host names into addresses. IPv6 addresses
// are asked for only while this machine has a global IPv6 address, IPv4 ones only while it
// has a usable IPv4 address.
#pragma once
#include "kvl/CNetworkAdapters.h"
#include "smtpclient/SmartHost.h"

// Results, or-ed over alias targets.
enum : int {
    kResolveDone = 0,        // the list may still be empty
    kResolveTooDeep = 1,     // alias chain deeper than 10
    kResolveNullMX = 4,      // the domain takes no mail
    kResolveBadLiteral = 8,  // the domain is in brackets but no address literal
    kResolveNoFamily = 16,   // an address literal of a family this machine cannot reach
};

constexpr int kSmtpPort = 25;

// Appends the hosts for mail to domain; backup: only the most preferred exchange.
int ResolveMX(CSmartHostList& list, bool backup, const char* domain, int depth);
// Where mail to domain goes: an address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]") is
// the one host, on port 25, never looked up, when its family can be reached from here
// (IsReachable); a domain name as ResolveMX (depth 0) has it.
int ResolveDestination(CSmartHostList& list, bool backup, const char* domain);
// Whether this machine has an address of the end point's family to reach it from: loopback
// for a loopback address, else as the addresses of looked-up names are asked for. fresh:
// the interfaces are read anew first (a connect found no address to send from).
bool IsReachable(const KVL::CSocketEndPoint& endPoint, bool fresh = false);
// Appends the addresses of a host name (following CNAME records) under that name.
int ResolveHostName(CSmartHostList& list, int port, const char* name, int mode, int depth);
// As ResolveHostName, but an address is used directly (an IPv6 one also after "IPv6:",
// as a bracketed address literal holds it).
int ResolveHost(CSmartHostList& list, int port, const char* text, int mode);

// The address-family answers used by the resolution (the program's one object unless a
// test puts another in place; null restores it).
KVL::CNetworkAdapters& GetRouteAdapters();
void SetRouteAdapters(KVL::CNetworkAdapters* adapters);
