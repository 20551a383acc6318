// Feeds arbitrary bytes to the MIME parser and walks every part it finds, decoding text
// bodies and header values the way the filters and the IMAP server do; then encodes the
// 8-bit parts as remote delivery does for a server without 8BITMIME. A delimiter line and
// a header block read in two pieces must read as whole, and folding must unfold to what
// went in. The bytes read as a header value with parameters give parameters that, written
// back as RFC 2231 does, read to the same bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/Encoding.h"
#include "common/MessagePart.h"
#include "common/MimeDelimiter.h"
#include "common/MimeDowngrade.h"
#include "common/MimeParameters.h"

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

// Every CR LF followed by a blank or tab taken out.
std::string Unfold(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && (text[i + 2] == ' ' || text[i + 2] == '\t')) {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

void CheckPieces(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t half = size / 2;
    CDelimiterLine whole("--b"), split("--b");
    whole.Put(text, size);
    whole.Finish();
    split.Put(text, half);
    if (!split.IsDecided()) split.Put(text + half, size - half);
    split.Finish();
    // The length read is the line's only for a delimiter line.
    if (whole.GetKind() != split.GetKind() || (whole.IsDelimiter() && whole.GetLength() != split.GetLength()))
        __builtin_trap();

    std::string folded;
    CStringSink sink(folded);
    CHeaderFolder folder(sink);
    folder.Put(text, half);
    folder.Put(text + half, size - half);
    folder.Finish();
    if (Unfold(folded) != Unfold(std::string(text, size))) __builtin_trap();
}

void CheckParameters(const std::uint8_t* data, std::size_t size) {
    CMimeParameters read(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const SMimeParameter& parameter : read.List()) {
        SMimeParameter again = parameter;
        again.extended = true;
        // A charset or language holding a quote, ";" or a blank would not read back whole.
        if (again.charset.find_first_of("'\";( \t\r\n") != std::string::npos ||
            again.language.find_first_of("'\";( \t\r\n") != std::string::npos)
            continue;
        CMimeParameters written("a/b; x*=" + EncodeExtendedValue(again));
        const SMimeParameter* back = written.Find("x");
        if (back == nullptr || back->value != parameter.value) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckPieces(data, size);
    CheckParameters(data, size);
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
