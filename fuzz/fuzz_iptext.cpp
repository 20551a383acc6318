// Fuzzes the address text parsers: whatever the IPv6 parser accepts prints and parses back
// to the same address, and agrees with the system parser on the plain group notation.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kvl/CIPv4Address.h"
#include "kvl/Ipv6Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    in6_addr address;
    const char* end = nullptr;
    bool ours = KVL::Ipv6StringToAddress(text.c_str(), &end, &address) == 0;
    in6_addr system;
    bool theirs = inet_pton(AF_INET6, text.c_str(), &system) == 1 && text.find('.') == std::string::npos;
    if (ours != theirs) __builtin_trap();
    if (ours) {
        if (std::memcmp(&address, &system, sizeof address) != 0) __builtin_trap();
        char printed[KVL::IPV6_TEXT_SIZE];
        KVL::Ipv6AddressToString(address, printed);
        in6_addr back;
        if (KVL::Ipv6StringToAddress(printed, &end, &back) != 0 || std::memcmp(&back, &address, sizeof back) != 0)
            __builtin_trap();
    }
    in_addr v4;
    KVL::CIPv4Address::Parse(text.c_str(), v4, true);
    return 0;
}
