// Building the reply and the report text.
#include "duviz/ReplyText.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "common/Address.h"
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

namespace {

// The report's text from the template: UTF-8 whatever the template was written in, sent as
// it stands when it is ASCII, else quoted-printable.
std::string TextPart(const CMail& reply) {
    std::string type = GetMediaType(reply);
    if (type.rfind("text/", 0) != 0) type = "text/plain";
    std::string text = WithCrLf(TextToUtf8(GetDecodedBody(reply), CMessagePart::Unquote(reply.m_strCharset)));
    std::string out = "Content-Type: " + type;
    if (IsAsciiText(text)) {
        out += "; charset=us-ascii\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
        return out + text;
    }
    out += "; charset=utf-8\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    return out + QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A value for a delivery status field: printable ASCII only.
std::string FieldText(const char* text) {
    std::string out;
    for (const char* p = text; p != nullptr && *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x7f) out += *p;
    std::size_t start = out.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : out.substr(start);
}

// Takes a field the failure transcript carries for the machine-readable part out of the
// report's header.
std::string TakeField(CMail& reply, const char* name) {
    std::string value = FieldText(FindHeaderValue(reply, name).GetBuffer());
    reply.RemoveHeader(name);
    return value;
}

// The machine-readable part (RFC 3464): who reports, then one group per recipient.
std::string DeliveryStatusPart(CMail& reply, const CMail& failed, const char* reportingHost) {
    std::string status = TakeField(reply, "X-Report-Status");
    std::string diagnostic = TakeField(reply, "X-Report-Diagnostic");
    std::string remote = TakeField(reply, "X-Report-Remote");
    if (status.empty()) status = "5.0.0";
    std::string out = "Content-Type: message/delivery-status\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    out += "Reporting-MTA: dns; " + FieldText(reportingHost) + "\r\n";
    KVL::CStringList recipients(false);
    recipients.Append(failed.m_lstRecipients);
    if (recipients.IsEmpty()) {
        // A mail that named no envelope recipient: the addresses it was written to.
        KVL::CString to;
        NormalizeAddress(failed.m_strTo, to);
        recipients.AddTail(to.IsEmpty() ? KVL::CString("unknown") : to);
    }
    for (int i = 0; i < recipients.GetCount(); ++i) {
        out += "\r\nFinal-Recipient: rfc822; " + FieldText(recipients.GetAt(i).GetBuffer()) + "\r\n";
        out += "Action: failed\r\nStatus: " + status + "\r\n";
        if (!remote.empty()) out += "Remote-MTA: " + remote + "\r\n";
        if (!diagnostic.empty()) out += "Diagnostic-Code: " + diagnostic + "\r\n";
    }
    return out;
}

// The part's header and, for the header-only form, the failed mail's header block as text
// in a charset it can be read in. The whole mail's body follows from its file.
std::string OriginalPart(const CMail& failed, bool full) {
    std::string out;
    if (full) {
        // Declared 8bit: the body is not read twice to learn whether it is ASCII, and 8bit
        // is right for either.
        out = "Content-Type: message/rfc822\r\nContent-Description: original message\r\n"
              "Content-Disposition: inline\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        return out + Headers(failed, CMessage::modeReturnPath);
    }
    std::string headers = TextToUtf8(Headers(failed, CMessage::modeReturnPath), nullptr);
    out = "Content-Type: text/rfc822-headers";
    if (IsAsciiText(headers)) {
        out += "; charset=us-ascii\r\nContent-Description: original message header\r\n"
               "Content-Disposition: inline\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
        return out + headers;
    }
    out += "; charset=utf-8\r\nContent-Description: original message header\r\n"
           "Content-Disposition: inline\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    return out + QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(headers.data()), headers.size());
}

}  // namespace

void WriteReport(CMail& reply, const CMail& failed, bool full, const char* boundary, const char* reportingHost,
                 IByteSink& sink) {
    std::string text = TextPart(reply);
    std::string status = DeliveryStatusPart(reply, failed, reportingHost);
    std::string original = OriginalPart(failed, full);
    KVL::CString type;
    type.Format("multipart/report; report-type=delivery-status;\r\n\tboundary=\"%s\"", boundary);
    reply.SetContentType(type);
    reply.m_strCharset.Empty();
    reply.m_strMimeVersion = "1.0";
    reply.m_strContentTransferEncoding = full || !IsAsciiText(original) ? "8bit" : "7bit";
    // Marked automatic (RFC 3834), so that no responder answers it.
    if (FindHeaderValue(reply, "Auto-Submitted").IsEmpty()) reply.AddHeaderLine("Auto-Submitted: auto-generated");
    std::string out = Headers(reply, CMessage::modeEnvelope);
    std::string delimiter = std::string("\r\n--") + boundary + "\r\n";
    out += "This is a multi-part message in MIME format.\r\n";
    out += delimiter.substr(2) + text;
    out += delimiter + status;
    out += delimiter + original;
    sink.Put(out.data(), out.size());
    // The failed mail's body goes from its file in pieces, however large it is.
    if (full) failed.WriteBody(sink);
    out = std::string("\r\n--") + boundary + "--\r\n";
    sink.Put(out.data(), out.size());
}
