// Feeds arbitrary bytes to the MIME parser and walks every part it finds, decoding text
// bodies and header values the way the filters and the IMAP server do; then encodes the
// 8-bit parts as remote delivery does for a server without 8BITMIME.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/Encoding.h"
#include "common/MessagePart.h"
#include "common/MimeDowngrade.h"

namespace {

void Visit(CMessagePart& part) {
    for (int i = 0; i < part.m_lstHeaders.GetCount() && i < 50; ++i) DecodeHeaderText(part.m_lstHeaders.GetAt(i));
    part.FindHeader("Received");
    std::string body(reinterpret_cast<const char*>(part.m_body.GetData()), ByteCount(part.m_body));
    if (part.m_strContentTransferEncoding.CompareNoCase("base64") == 0) {
        CByteArray decoded;
        Base64DecodeBuffer(body.c_str(), decoded);
    } else {
        QuotedPrintableDecode(body.c_str());
    }
    CMessagePart first;
    part.GetPart(0, first);
    part.GetPart(1, first);
    part.ForEachPart([](CMessagePart& child) {
        Visit(child);
        return true;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CMessagePart part;
    if (part.Parse(data, size)) Visit(part);
    CMail mail;
    if (mail.Parse(data, size)) {
        std::string body(reinterpret_cast<const char*>(mail.m_body.GetData()), ByteCount(mail.m_body));
        std::string encoded = QuotedPrintableEncode(mail.m_body.GetData(), body.size());
        // Quoted-printable gives back every byte, NUL bytes aside (the decoder reads text).
        if (body.find('\0') == std::string::npos && std::string(QuotedPrintableDecode(encoded.c_str()).GetBuffer()) != body)
            __builtin_trap();
        EncodeEightBitParts(mail);
    }
    return 0;
}
