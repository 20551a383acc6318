// Mail addresses: normalising, splitting, changing the domain, syntax and list membership.
#pragma once
#include "kvl/CSimpleString.h"

// The bare address in a header value or command argument ("Name <a@B>" -> "a@b").
void NormalizeAddress(const KVL::CString& in, KVL::CString& out);
KVL::CString GetLocalPart(const char* address);
KVL::CString GetDomainPart(const char* address);
// The address with its domain replaced (or added); an empty domain leaves it unchanged.
void ChangeAddressDomain(const KVL::CString& address, const KVL::CString& domain, KVL::CString& out);
bool IsValidAddress(const char* address);

// Membership in the global lists (Domains.h): local domains, backup domains, backup aliases.
bool IsLocalAddress(const char* address);
bool IsBackupDomain(const char* address);
bool IsBackupAlias(const KVL::CString& address);
