// Quoted-printable for the 8-bit parts of a mail, at the byte level: everything but the
// changed part bodies and their Content-Transfer-Encoding fields is sent as it was.
#include "common/MimeDowngrade.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "common/Encoding.h"

namespace {

constexpr std::string_view kQuotedPrintable = "quoted-printable";

bool IsEncoded(const KVL::CString& encoding) {
    return encoding.CompareNoCase("base64") == 0 || encoding.CompareNoCase(kQuotedPrintable.data()) == 0;
}

bool IsMessage(const CMessagePart& part) {
    return part.m_strContentType.GetLength() >= 8 && strncasecmp(part.m_strContentType, "message/", 8) == 0;
}

bool EncodeEntity(std::string& entity, unsigned depth);

// Encodes the body of part (its type read from part) in place. leafChanged: the body
// itself was encoded, so the part's own header must say quoted-printable.
bool EncodeBody(const CMessagePart& part, std::string& body, bool& leafChanged) {
    leafChanged = false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
    if (!HasEightBitBytes(data, body.size())) return false;
    if (!part.m_strBoundary.IsEmpty()) {
        // The ranges are found in part's own copy of the body: only where it is this one.
        if (part.GetDepth() >= kMaxMimeDepth || ByteCount(part.m_body) != body.size() ||
            std::memcmp(part.m_body.GetData(), body.data(), body.size()) != 0)
            return false;
        std::string out;
        std::size_t copied = 0;
        bool changed = false;
        part.ForEachPartRange([&](std::size_t offset, std::size_t length) {
            std::string child = body.substr(offset, length);
            changed = EncodeEntity(child, part.GetDepth() + 1) || changed;
            out.append(body, copied, offset - copied);
            out += child;
            copied = offset + length;
            return true;
        });
        if (!changed) return false;
        out.append(body, copied, std::string::npos);
        body.swap(out);
        return true;
    }
    if (IsMessage(part)) return part.GetDepth() < kMaxMimeDepth && EncodeEntity(body, part.GetDepth() + 1);
    if (IsEncoded(part.m_strContentTransferEncoding)) return false;
    body = QuotedPrintableEncode(data, body.size());
    leafChanged = true;
    return true;
}

// The header block with every Content-Transfer-Encoding field (and its folded lines)
// replaced by one naming encoding.
std::string ReplaceEncodingField(std::string_view header, std::string_view encoding) {
    static const char kName[] = "Content-Transfer-Encoding:";
    std::string out;
    bool skipping = false;
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find("\r\n", pos);
        end = end == std::string_view::npos ? header.size() : end + 2;
        std::string_view line = header.substr(pos, end - pos);
        bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!folded) skipping = line.size() >= sizeof kName - 1 && strncasecmp(line.data(), kName, sizeof kName - 1) == 0;
        if (!skipping) out += line;
        pos = end;
    }
    out += "Content-Transfer-Encoding: ";
    out += encoding;
    out += "\r\n";
    return out;
}

// entity: a part as it stands between its delimiters (header block, empty line, body).
bool EncodeEntity(std::string& entity, unsigned depth) {
    std::size_t split = entity.compare(0, 2, "\r\n") == 0 ? 0 : entity.find("\r\n\r\n");
    if (split == std::string::npos) return false;
    split = split == 0 ? 0 : split + 2;  // the header block keeps its last line end
    CMessagePart part;
    // Parsed for the header fields only; the body bytes are taken from entity.
    if (!part.Parse(reinterpret_cast<const std::uint8_t*>(entity.data()), entity.size())) return false;
    part.SetDepth(depth);
    std::string body = entity.substr(split + 2);
    bool leafChanged = false;
    if (!EncodeBody(part, body, leafChanged)) return false;
    std::string header = entity.substr(0, split);
    if (leafChanged) header = ReplaceEncodingField(header, kQuotedPrintable);
    else if (part.m_strContentTransferEncoding.CompareNoCase("8bit") == 0) header = ReplaceEncodingField(header, "7bit");
    entity = header + "\r\n" + body;
    return true;
}

}  // namespace

bool HasEightBitBytes(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] & 0x80) return true;
    return false;
}

bool EncodeEightBitParts(CMail& mail) {
    std::string body(reinterpret_cast<const char*>(mail.m_body.GetData()), ByteCount(mail.m_body));
    bool leafChanged = false;
    if (!EncodeBody(mail, body, leafChanged)) return false;
    AssignBytes(mail.m_body, body.data(), body.size());
    if (leafChanged) mail.m_strContentTransferEncoding = kQuotedPrintable.data();
    else if (mail.m_strContentTransferEncoding.CompareNoCase("8bit") == 0) mail.m_strContentTransferEncoding = "7bit";
    // An encoding is read only under a MIME-Version field.
    if (mail.m_strMimeVersion.IsEmpty()) mail.m_strMimeVersion = "1.0";
    return true;
}
