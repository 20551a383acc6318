// CDnsAnswer on the resolver library's message parser (ns_initparse, ns_parserr).
#include "kvl/CDnsAnswer.h"

#include <algorithm>
#include <arpa/nameser.h>
#include <resolv.h>

namespace KVL {

namespace {

bool ReadName(const ns_msg& msg, const unsigned char* p, CSimpleString& out) {
    char text[NS_MAXDNAME];
    // Compressed names point back into the message, so the whole message bounds the expansion. A
    // bad pointer or a name longer than NS_MAXDNAME fails.
    if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), p, text, sizeof text) < 0) return false;
    out = text;
    return true;
}

}  // namespace

bool CDnsAnswer::Parse(const unsigned char* message, int length, int type) {
    // Results are cleared first; a false return can still leave entries from records read before
    // the failure.
    m_addresses.clear();
    m_texts.clear();
    ns_msg msg;
    if (message == nullptr || length <= 0 || ns_initparse(message, length, &msg) != 0) return false;
    struct Exchange {
        unsigned preference;
        CSimpleString name;
    };
    std::vector<Exchange> exchanges;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        // One record that does not parse fails the whole message.
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return false;
        if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in) continue;
        const unsigned char* data = ns_rr_rdata(rr);
        int size = ns_rr_rdlen(rr);
        switch (type) {
        case ns_t_a:
        case ns_t_aaaa:
            // An A record must carry exactly 4 bytes and an AAAA record exactly 16.
            if (size != (type == ns_t_a ? 4 : 16)) return false;
            m_addresses.emplace_back(data, data + size);
            break;
        case ns_t_cname:
        case ns_t_ptr: {
            CSimpleString name;
            if (!ReadName(msg, data, name)) return false;
            m_texts.push_back(name);
            break;
        }
        case ns_t_mx: {
            Exchange e;
            // MX data is a 2-byte preference followed by the name, so fewer than 3 bytes cannot
            // hold both.
            if (size < 3 || !ReadName(msg, data + 2, e.name)) return false;
            // Network byte order: the bytes 0x00 0x0A give preference 10.
            e.preference = (static_cast<unsigned>(data[0]) << 8) | data[1];
            exchanges.push_back(e);
            break;
        }
        case ns_t_txt:
            // TXT data is a run of length-prefixed strings, so 3 'a' 'b' 'c' 1 'x' gives "abc" and
            // "x". A zero length adds an empty string, and a length reaching past the end fails.
            for (int at = 0; at < size;) {
                int n = data[at];
                if (at + 1 + n > size) return false;
                m_texts.emplace_back(reinterpret_cast<const char*>(data + at + 1), static_cast<unsigned>(n));
                at += 1 + n;
            }
            break;
        // Reached only when a record of an unsupported type is present. With no matching records,
        // any type returns true.
        default: return false;
        }
    }
    // stable_sort keeps answer order among equal preferences. MX names are appended only after
    // every record has been read.
    std::stable_sort(exchanges.begin(), exchanges.end(),
                     [](const Exchange& a, const Exchange& b) { return a.preference < b.preference; });
    for (const Exchange& e : exchanges) m_texts.push_back(e.name);
    return true;
}

}  // namespace KVL
