// Fuzz target for the MIME structure of stored mails as FETCH reads it: any bytes as a mail,
// with its envelope, body structure and sections; every section lies inside the mail, and
// the mail read in small pieces gives the same structure as read whole.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "corvelle/IMAP4MessageStructure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view mail(reinterpret_cast<const char*>(data), size);
    CMessageStructure structure(mail);
    structure.GetEnvelope();
    structure.GetBodyStructure(true);
    structure.GetBodyStructure(false);
    static const char* const kSections[] = {"", "HEADER", "TEXT", "1", "1.MIME", "2.1", "1.2.3", "2.HEADER",
                                            "1.TEXT", "HEADER.FIELDS (From To)", "3.HEADER.FIELDS.NOT (X)"};
    for (const char* text : kSections) {
        CFetchSection section;
        if (!ParseFetchSection(text, section)) std::abort();
        CSectionData result = structure.GetSection(section);
        if (result.exists && result.offset + result.length > size) std::abort();
    }
    std::size_t piece = size == 0 ? 1 : 1 + data[0] % 61;
    CMessageStructure::CReader read = [&](std::size_t offset, std::size_t length,
                                          const std::function<bool(const char*, std::size_t)>& put) {
        offset = std::min(offset, size);
        length = std::min(length, size - offset);
        for (std::size_t at = 0; at < length; at += piece)
            if (!put(mail.data() + offset + at, std::min(piece, length - at))) return;
    };
    CMessageStructure pieces(read, size);
    if (pieces.GetBodyStructure(true) != structure.GetBodyStructure(true)) std::abort();
    if (pieces.GetEnvelope() != structure.GetEnvelope()) std::abort();
    ParseAddressList(mail);
    return 0;
}
