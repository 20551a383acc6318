// SRS addresses as RCPT TO brings them: recognition, hash check, decoding and time stamps
// must take any text; an address we make must verify and decode back to its sender.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Srs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    input.erase(std::remove(input.begin(), input.end(), '\0'), input.end());
    // "address \n key": the key is what follows the first line break.
    std::string address = input, key = "key";
    std::size_t nl = input.find('\n');
    if (nl != std::string::npos) {
        address = input.substr(0, nl);
        if (nl + 1 < input.size()) key = input.substr(nl + 1);
    }
    const char* domain = "srs.example.test";
    IsSrsAddress(address.c_str(), domain);
    CheckSrsHash(address.c_str(), domain, key.c_str());
    KVL::CString decoded;
    DecodeSrsAddress(decoded, address.c_str(), domain);
    ReadSrsTimeStamp(address.c_str());
    GetTextAfterLastEquals(address.c_str());

    KVL::CString rewritten = SrsRewriteAddress(address.c_str(), domain, key.c_str());
    std::size_t at = address.find('@');
    bool oneAt = at != std::string::npos && address.find('@', at + 1) == std::string::npos;
    bool srs1 = address.compare(0, 4, "SRS1") == 0 && address.size() > 4 && std::strchr("+-=", address[4]);
    bool srs0 = address.compare(0, 4, "SRS0") == 0 && address.size() > 4 && std::strchr("+-=", address[4]);
    if (oneAt && !srs1) {
        if (!IsSrsAddress(rewritten, domain) || !CheckSrsHash(rewritten, domain, key.c_str())) std::abort();
        std::string senderDomain = address.substr(at + 1);
        if (!srs0 && senderDomain.find('=') == std::string::npos) {
            DecodeSrsAddress(decoded, rewritten, domain);
            if (address != decoded.GetBuffer()) std::abort();
        }
    }
    return 0;
}
