// Building the reply and the report text.
#include "duviz/ReplyText.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "common/ByteArray.h"
#include "common/Encoding.h"
#include "common/TextPart.h"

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

bool IsAsciiText(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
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
    if (GetFirstText(answered, quote, quoteBytes)) {
        quote.resize(Utf8CutLength(quote, quoteBytes));
        if (!quote.empty() && quote.back() == '\r') quote.pop_back();
    }
    // A multipart template keeps its parts: the quote would only stand behind its closing
    // delimiter, where no reader shows it.
    if (!reply.m_strBoundary.IsEmpty() && GetMediaType(reply).rfind("multipart/", 0) == 0) {
        std::string out = Headers(reply, CMessage::modeEnvelope);
        AppendBody(out, reply, static_cast<std::size_t>(-1));
        return out;
    }
    std::string own = GetDecodedBody(reply);
    std::string added = head + quote;
    std::string body = own + added;
    std::string charset = LowerTrimmed(CMessagePart::Unquote(reply.m_strCharset));
    std::string encoding = LowerTrimmed(reply.m_strContentTransferEncoding);
    if (IsAsciiText(body)) {
        // Decoded, the template's text needs no transfer encoding any more.
        if (IsTransferEncoded(reply)) reply.m_strContentTransferEncoding = "7bit";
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
        std::string type = GetMediaType(reply);
        if (type.rfind("text/", 0) != 0) type = "text/plain";
        reply.SetContentType((type + "; charset=utf-8").c_str());
        reply.m_strContentTransferEncoding = "quoted-printable";
        body = QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    }
    if (!IsAsciiText(own + added) && reply.m_strMimeVersion.IsEmpty()) reply.m_strMimeVersion = "1.0";
    return Headers(reply, CMessage::modeEnvelope) + body;
}

void WriteReport(CMail& reply, const CMail& failed, bool full, const char* boundary, IByteSink& sink) {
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
    sink.Put(out.data(), out.size());
    // The failed mail's body goes from its file in pieces, however large it is.
    if (full) failed.WriteBody(sink);
    out = "\r\n--";
    out += boundary;
    out += "--\r\n";
    sink.Put(out.data(), out.size());
}
