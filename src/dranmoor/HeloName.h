// The plausibility test of the name a client gives with HELO or EHLO, and the form in
// which that name may be written into a header.
#pragma once
#include "kvl/CConfigFile.h"
#include "kvl/CSimpleString.h"

// What the test knows of the client.
struct CHeloClient {
    KVL::CString strAddress;   // address text
    KVL::CString strHostName;  // reverse name, or the address in brackets
    bool bLoopback = false;
};

// Letters and digits with inner hyphens, labels of at most 63 characters, single dots.
bool IsHostNameSyntax(const char* name);
// A dotted IPv4 address as it stands ("192.0.2.1").
bool IsDottedIPv4(const char* name);

// Syntax and plausibility of name under the Helo.Name.* settings.
bool IsValidHeloName(const char* name, const CHeloClient& client, const KVL::CConfigFile& config);

// The name as a Received header may carry it: a host name or address literal unchanged;
// anything else with every byte that could break the header turned into '?', cut to 255.
KVL::CString HeloNameForHeader(const char* name);
