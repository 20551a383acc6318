// The DMARC policy a domain publishes: what the delivery agent asks before it forwards a
// mail whose author's domain would have it refused.
#pragma once
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

// The "p=" value of the domain's DMARC record, looked up under "_dmarc." of the domain
// and of each parent that still holds a "."; "none" when there is none.
KVL::CString GetDmarcPolicy(const char* domain);

// The names GetDmarcPolicy asks for, in order: "_dmarc." + domain, then of its parents,
// never of the top-level domain alone.
void GetDmarcLookupNames(const char* domain, KVL::CStringList& names);
// The policy of the first "v=DMARC1" record among TXT texts (in answer order) that has a
// "p=" tag; "none" when none has.
KVL::CString ParseDmarcPolicy(const KVL::CStringList& records);
