// Building the reply and the report text.
#include "duviz/ReplyText.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "common/ByteArray.h"
#include "common/Encoding.h"

namespace {

void AppendBody(std::string& out, const CMessagePart& part, std::size_t limit) {
    std::size_t size = static_cast<std::size_t>(part.m_body.GetSize());
    if (limit < size) size = limit;
    out.append(reinterpret_cast<const char*>(part.m_body.GetData()), size);
}

std::string Headers(const CMessage& mail, int mode) {
    KVL::CString headers;
    mail.GetHeaders(headers, mode);
    return std::string(headers.GetBuffer(), headers.GetLength());
}

// Trimmed and in lower case.
std::string Lowered(const char* text) {
    std::string value = text != nullptr ? text : "";
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    std::size_t start = value.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : value.substr(start);
}

// The media type of a part without its parameters, in lower case.
std::string MediaType(const CMessagePart& part) {
    return Lowered(KVL::CString(part.m_strContentType).LeftOf(';'));
}

bool IsEncoded(const CMessagePart& part) {
    std::string encoding = Lowered(part.m_strContentTransferEncoding);
    return encoding == "base64" || encoding == "quoted-printable";
}

bool IsAsciiText(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The body bytes with the part's transfer encoding undone.
std::string DecodedBody(const CMessagePart& part) {
    std::string raw(reinterpret_cast<const char*>(part.m_body.GetData()), ByteCount(part.m_body));
    std::string encoding = Lowered(part.m_strContentTransferEncoding);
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

// Every line end as CR LF, as the mail text around it has them.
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

// The decoded text of the first text part (depth first through multipart bodies) as UTF-8
// with CR LF line ends; false when there is none.
bool FirstTextPart(const CMessagePart& entity, std::string& text) {
    std::string type = MediaType(entity);
    if (type.rfind("multipart/", 0) == 0) {
        bool found = false;
        entity.ForEachPart([&](CMessagePart& part) {
            found = FirstTextPart(part, text);
            return !found;
        });
        return found;
    }
    if (!type.empty() && type.rfind("text/", 0) != 0) return false;
    text = WithCrLf(TextToUtf8(DecodedBody(entity), CMessagePart::Unquote(entity.m_strCharset)));
    return true;
}

}  // namespace

std::string BuildReply(CMail& reply, const CMail& answered, std::size_t quoteBytes) {
    std::string head = "\r\n\r\n----- Original Message -----\r\nFrom:    ";
    head += answered.m_strFromAddress.GetBuffer();
    head += "\r\nTo:      ";
    head += answered.m_strTo.GetBuffer();
    head += "\r\nDate:    ";
    head += answered.m_strDate.GetBuffer();
    head += "\r\nSubject: ";
    head += answered.m_strSubject.GetBuffer();
    head += "\r\n\r\n";
    std::string quote;
    if (FirstTextPart(answered, quote)) {
        quote.resize(Utf8CutLength(quote, quoteBytes));
        if (!quote.empty() && quote.back() == '\r') quote.pop_back();
    }
    // A multipart template keeps its parts: the quote would only stand behind its closing
    // delimiter, where no reader shows it.
    if (!reply.m_strBoundary.IsEmpty() && MediaType(reply).rfind("multipart/", 0) == 0) {
        std::string out = Headers(reply, CMessage::modeEnvelope);
        AppendBody(out, reply, static_cast<std::size_t>(-1));
        return out;
    }
    std::string own = DecodedBody(reply);
    std::string added = head + quote;
    std::string body = own + added;
    std::string charset = Lowered(CMessagePart::Unquote(reply.m_strCharset));
    std::string encoding = Lowered(reply.m_strContentTransferEncoding);
    if (IsAsciiText(body)) {
        // Decoded, the template's text needs no transfer encoding any more.
        if (IsEncoded(reply)) reply.m_strContentTransferEncoding = "7bit";
    } else if (IsAsciiText(added) && !charset.empty() && charset != "us-ascii") {
        // The template's own charset covers the whole body; 8-bit text goes out in the
        // encoding the template declares when that carries it.
        if (encoding != "8bit" && encoding != "binary") {
            reply.m_strContentTransferEncoding = "quoted-printable";
            body = QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        }
    } else {
        // One charset and encoding for the whole body: the template's text, the answered
        // mail's header values as they stand and its text all become UTF-8.
        body = TextToUtf8(own, charset.c_str()) + TextToUtf8(head, nullptr) + quote;
        std::string type = MediaType(reply);
        if (type.rfind("text/", 0) != 0) type = "text/plain";
        reply.SetContentType((type + "; charset=utf-8").c_str());
        reply.m_strContentTransferEncoding = "quoted-printable";
        body = QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    }
    if (!IsAsciiText(own + added) && reply.m_strMimeVersion.IsEmpty()) reply.m_strMimeVersion = "1.0";
    return Headers(reply, CMessage::modeEnvelope) + body;
}

std::string BuildReport(CMail& reply, const CMail& failed, bool full, const char* boundary) {
    KVL::CString textType = reply.m_strContentType;
    KVL::CString type;
    type.Format("multipart/report; report-type=delivery-status;\r\n\tboundary=\"%s\"", boundary);
    reply.SetContentType(type);
    std::string out = Headers(reply, CMessage::modeEnvelope);
    out += "This is a multi-part message in MIME format.\r\n\r\n--";
    out += boundary;
    out += "\r\nContent-Type: ";
    out += textType.GetBuffer();
    out += "\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    AppendBody(out, reply, static_cast<std::size_t>(-1));
    out += "\r\n--";
    out += boundary;
    out += full ? "\r\nContent-Type: message/rfc822\r\n" : "\r\nContent-Type: text/plain\r\n";
    out += "Content-Description: original message\r\nContent-Disposition: inline\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n";
    out += Headers(failed, CMessage::modeReturnPath);
    if (full) AppendBody(out, failed, static_cast<std::size_t>(-1));
    out += "\r\n--";
    out += boundary;
    out += "--\r\n";
    return out;
}
