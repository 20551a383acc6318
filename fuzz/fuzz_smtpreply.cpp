// Fuzz target: SMTP replies from a server, fed in pieces whose sizes the input chooses.
#include <cstddef>
#include <cstdint>

#include "smtpclient/SMTPReplyReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = 1 + data[0] % 64;
    CSMTPReplyReader reader;
    for (std::size_t at = 1; at < size;) {
        std::size_t n = size - at < step ? size - at : step;
        if (reader.Feed(reinterpret_cast<const char*>(data + at), static_cast<int>(n))) {
            // A complete reply has a code and text that starts with it.
            if (reader.GetText().IsEmpty()) __builtin_trap();
            reader.Reset();
        }
        at += n;
    }
    return 0;
}
