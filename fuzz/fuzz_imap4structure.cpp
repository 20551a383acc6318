// Fuzz target for the MIME structure of stored mails as FETCH reads it: any bytes as a mail,
// with its envelope, body structure and sections; every section lies inside the mail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
        if (result.exists && !result.built && result.offset + result.length > size) std::abort();
    }
    ParseAddressList(mail);
    return 0;
}
