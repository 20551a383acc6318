// Fuzz target: SMTP replies from a server, fed in pieces whose sizes the input chooses, and
// the extensions read from each complete reply as from an EHLO reply.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "smtpclient/SMTPExtensions.h"
#include "smtpclient/SMTPReplyReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = 1 + data[0] % 64;
    CSMTPReplyReader reader;
    for (std::size_t at = 1; at < size;) {
        std::size_t n = size - at < step ? size - at : step;
        if (reader.Feed(reinterpret_cast<const char*>(data + at), static_cast<int>(n))) {
            if (!reader.IsMalformed()) {
                // A complete reply: a code from 100 to 599 that starts every line.
                const char* text = reader.GetText();
                if (reader.GetCode() < 100 || reader.GetCode() > 599) __builtin_trap();
                for (const char* line = text; *line; line = std::strchr(line, '\n') + 1)
                    if (std::strncmp(line, text, 3) != 0) __builtin_trap();
                CSMTPExtensions::Parse(text);
            }
            reader.Next();
        }
        at += n;
    }
    return 0;
}
