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
};

constexpr int kSmtpPort = 25;

// Appends the hosts for mail to domain; backup: only the most preferred exchange.
int ResolveMX(CSmartHostList& list, bool backup, const char* domain, int depth);
// Appends the addresses of a host name (following CNAME records) under that name.
int ResolveHostName(CSmartHostList& list, int port, const char* name, int mode, int depth);
// As ResolveHostName, but an address literal is used directly.
int ResolveHost(CSmartHostList& list, int port, const char* text, int mode);

// The address-family answers used by the resolution (the program's one object unless a
// test puts another in place; null restores it).
KVL::CNetworkAdapters& GetRouteAdapters();
void SetRouteAdapters(KVL::CNetworkAdapters* adapters);
