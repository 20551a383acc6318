// Reads a DNS response message: the answer records of the type asked for, as addresses,
// names (CNAME, PTR, MX in preference order) or TXT strings.
#pragma once
#include <cstddef>
#include <vector>

#include "kvl/CSimpleString.h"

namespace KVL {

class CDnsAnswer {
public:
    // type: 1 A, 28 AAAA, 5 CNAME, 12 PTR, 15 MX, 16 TXT. False when the message does not
    // parse; records of other types (the CNAME in front of an address answer) are passed over.
    bool Parse(const unsigned char* message, int length, int type);

    // A and AAAA: the raw 4- or 16-byte addresses, in answer order.
    const std::vector<std::vector<unsigned char>>& GetAddresses() const { return m_addresses; }
    // CNAME, PTR and MX: the names (MX by ascending preference, ties in answer order);
    // TXT: every string of every record as an entry of its own.
    const std::vector<CSimpleString>& GetTexts() const { return m_texts; }

private:
    std::vector<std::vector<unsigned char>> m_addresses;
    std::vector<CSimpleString> m_texts;
};

}  // namespace KVL
