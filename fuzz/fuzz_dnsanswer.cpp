// Fuzzes the reading of DNS response messages for every record type the resolver asks for.
#include <cstddef>
#include <cstdint>

#include "kvl/CDnsAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65535) return 0;
    static const int types[] = {1, 28, 5, 12, 15, 16};
    for (int type : types) {
        KVL::CDnsAnswer answer;
        if (answer.Parse(data, static_cast<int>(size), type)) {
            for (const auto& address : answer.GetAddresses())
                if (address.size() != (type == 1 ? 4u : 16u)) __builtin_trap();
            for (const auto& text : answer.GetTexts()) (void)text.GetLength();
        }
    }
    return 0;
}
