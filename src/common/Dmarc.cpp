// DMARC policy lookup through the suite's resolver.
#include "common/Dmarc.h"

#include <cstring>

#include "kvl/CResolver.h"

void GetDmarcLookupNames(const char* domain, KVL::CStringList& names) {
    KVL::CString name = domain ? domain : "";
    // A null or empty domain adds no names.
    if (name.IsEmpty()) return;
    do {
        names.AddTail(KVL::CString("_dmarc.") + name.GetBuffer());
        // Drops the leading label; the loop ends once the rest holds no ".", so "a.b.example"
        // gives names for "a.b.example", "b.example" and "example" but never a lone top-level
        // label.
        name = name.RightOf('.');
    } while (!name.IsEmpty() && name.Find('.') >= 0);
}

KVL::CString ParseDmarcPolicy(const KVL::CStringList& records) {
    for (int i = 0; i < records.GetCount(); ++i) {
        KVL::CString record = records.GetAt(i);
        if (record.GetLength() < 8 || !record.StartsWith("v=DMARC1")) continue;
        // An escaped ";" becomes a separator too. A trailing ";" yields one empty tag, which
        // matches nothing.
        record = record.Replace("\\;", ";");
        int start = 0;
        int length = static_cast<int>(record.GetLength());
        while (start <= length) {
            int end = record.Find(';', start);
            if (end < 0) end = length;
            KVL::CString tag = record.Mid(static_cast<unsigned>(start), static_cast<unsigned>(end - start));
            tag.Trim();
            // The value after "p=" is returned as written: "v=DMARC1; p=reject; rua=x" gives
            // "reject".
            if (tag.StartsWith("p=")) return tag.Mid(2);
            start = end + 1;
        }
    }
    return "none";
}

KVL::CString GetDmarcPolicy(const char* domain) {
    if (domain == nullptr || *domain == 0) return "none";
    KVL::CStringList names;
    GetDmarcLookupNames(domain, names);
    KVL::CStringList records;
    // Every name is asked, even after one answers. Because names run from the domain up to its
    // parents, ParseDmarcPolicy picks from the combined records in that order.
    for (int i = 0; i < names.GetCount(); ++i) KVL::CResolver::LookupTXT(names.GetAt(i), records);
    return ParseDmarcPolicy(records);
}
