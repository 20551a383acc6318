// Fuzz target: SPF and DMARC records as DNS TXT answers bring them, one TXT string a line.
// The SPF terms are evaluated for an IPv4, an IPv6 and no client with the query budget
// spent, so every term that would ask DNS stops there and no lookup leaves the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Dmarc.h"
#include "common/Spf.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CIPv6Address.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return 0;
    KVL::CStringList records;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        records.AddTail(KVL::CString(text.data() + at, static_cast<unsigned>(end - at)));
        at = end + 1;
    }
    (void)ParseDmarcPolicy(records);

    KVL::CIPv4Address four;
    four.Set("192.0.2.10");
    KVL::CIPv6Address six;
    six.Set("2001:db8::10");
    KVL::IIPAddress* clients[] = {&four, &six, nullptr};
    for (KVL::CStringList::CIterator it(records); it.HasNext();) {
        KVL::CStringList terms;
        KVL::SplitString(it.Next(), " ", terms, true);
        for (KVL::IIPAddress* client : clients) {
            Address::SPF::CGuard guard;
            guard.nDnsTerms = Address::SPF::kMaxDnsTerms;
            int result = EvaluateSpfTerms(terms, "example.test", client, guard, "user@example.test");
            if (result < Address::SPF::kNeutral || result > Address::SPF::kError) __builtin_trap();
        }
    }
    return 0;
}
