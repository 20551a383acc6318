// Long file names shortened with a hash of the whole.
#include "kvl/ShortFileName.h"

#include <cstdio>
#include <openssl/sha.h>

namespace KVL {

// A name of at most maxLength bytes is returned as it is. A longer one becomes up to 100 bytes of
// escaped, then '~' and 64 hex digits, so its length does not depend on maxLength.
std::string ShortFileName(const std::string& escaped, const std::string& whole, std::size_t maxLength) {
    if (escaped.size() <= maxLength) return escaped;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), digest);
    std::string hashed = escaped.substr(0, 100);
    while (!hashed.empty() && hashed.back() == '%') hashed.pop_back();
    // Cutting at 100 bytes may split a "%XX" escape: the loop above drops a trailing '%', and this
    // line drops a '%' with one digit, as in "ab%4" becoming "ab".
    if (hashed.size() >= 2 && hashed[hashed.size() - 2] == '%') hashed.resize(hashed.size() - 2);
    hashed += '~';
    // Each of the 32 digest bytes becomes two lower-case hex digits. The hash is of whole, so
    // names sharing the prefix still differ.
    for (unsigned char b : digest) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        hashed += hex;
    }
    return hashed;
}

}  // namespace KVL
