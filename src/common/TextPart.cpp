// Finding and decoding the first text part of a mail.
#include "common/TextPart.h"

#include <cctype>
#include <cstdint>

#include "common/ByteArray.h"
#include "common/Encoding.h"
#include "common/MimeHeaderEnd.h"
#include "common/MimeParameters.h"

// Every line end as CR LF.
std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// A part's header ends within its first size bytes, not only where they end.
bool HeaderEndsWithin(const std::uint8_t* data, std::size_t size) {
    CMimeHeaderEnd end;
    end.Put(reinterpret_cast<const char*>(data), size);
    return end.IsDecided();
}

// cutAtEnd: the entity's body was cut short at its end (a head read from a file).
bool FirstTextInMemory(const CMessagePart& entity, std::string& text, bool cutAtEnd) {
    std::string type = GetMediaType(entity);
    if (type.rfind("multipart/", 0) == 0) {
        // The part cut short runs to the end of what was read, as a last part that no
        // delimiter follows does.
        std::size_t cut = ByteCount(entity.m_body);
        // A digest's part with no Content-Type field is a message, no text.
        bool digest = type == "multipart/digest";
        bool found = false;
        entity.ForEachPartRange([&](std::size_t offset, std::size_t length) {
            const std::uint8_t* data = entity.m_body.GetData() + offset;
            bool partCut = cutAtEnd && offset + length == cut;
            // A part cut in its header: its fields are not all known.
            if (partCut && !HeaderEndsWithin(data, length)) return false;
            CMessagePart part;
            part.SetDepth(entity.GetDepth() + 1);
            if (!part.Parse(data, length)) return false;
            if (digest && !part.HasContentTypeField()) return true;
            found = FirstTextInMemory(part, text, partCut);
            return !found;
        });
        return found;
    }
    if (!type.empty() && type.rfind("text/", 0) != 0) return false;
    std::string decoded = GetDecodedBody(entity);
    // The last line of a text cut short may end inside a character: it is not taken.
    if (cutAtEnd) {
        std::size_t lf = decoded.rfind('\n');
        if (lf != std::string::npos) decoded.resize(lf + 1);
    }
    text = WithCrLf(TextToUtf8(decoded, entity.m_strCharset));
    return true;
}

// Bytes of a body in its file read for limit bytes of text: enough for quoted-printable
// of a two-byte charset, and room for the part headers and a small part in front.
constexpr std::size_t kHeadSlack = 256 * 1024;

std::size_t HeadBytes(std::size_t limit) {
    if (limit >= (static_cast<std::size_t>(-1) - kHeadSlack) / 8) return static_cast<std::size_t>(-1);
    return limit * 8 + kHeadSlack;
}

}  // namespace

std::string LowerTrimmed(const char* text) {
    std::string value = text != nullptr ? text : "";
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    std::size_t start = value.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : value.substr(start);
}

std::string GetMediaType(const CMessagePart& part) {
    return CMimeParameters(std::string_view(part.m_strContentType.GetBuffer(), part.m_strContentType.GetLength()))
        .MediaType();
}

bool IsTransferEncoded(const CMessagePart& part) {
    std::string encoding = LowerTrimmed(part.m_strContentTransferEncoding);
    return encoding == "base64" || encoding == "quoted-printable";
}

std::string GetDecodedBody(const CMessagePart& part) {
    std::string raw(reinterpret_cast<const char*>(part.m_body.GetData()), ByteCount(part.m_body));
    std::string encoding = LowerTrimmed(part.m_strContentTransferEncoding);
    if (encoding == "base64") {
        CByteArray decoded;
        Base64DecodeBuffer(raw.c_str(), decoded);
        return std::string(reinterpret_cast<const char*>(decoded.GetData()), ByteCount(decoded));
    }
    if (encoding == "quoted-printable") {
        KVL::CString decoded = QuotedPrintableDecode(raw.c_str());
        return std::string(decoded.GetBuffer(), decoded.GetLength());
    }
    return raw;
}

bool GetFirstText(const CMessagePart& entity, std::string& text, std::size_t limit) {
    const CBodyFile* file = entity.GetBodyFile();
    if (file == nullptr) return FirstTextInMemory(entity, text, false);
    std::size_t want = HeadBytes(limit);
    if (want >= file->GetLength()) {
        CMessagePart whole(entity);
        if (!whole.LoadBody()) return false;
        return FirstTextInMemory(whole, text, false);
    }
    // The head of the body as reading it into memory gives it: line ends made CR LF.
    std::string head;
    CStringSink sink(head);
    CLineEndNormalizer normalizer(sink);
    file->Read(0, want, [&](const char* data, std::size_t size) {
        normalizer.Put(data, size);
        return true;
    });
    CMessagePart part(entity);
    part.SetBodyFile(nullptr);
    AssignBytes(part.m_body, head.data(), head.size());
    return FirstTextInMemory(part, text, true);
}
