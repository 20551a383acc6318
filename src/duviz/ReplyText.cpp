// Building the reply and the report text.
#include "duviz/ReplyText.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "common/Address.h"
#include "common/ByteArray.h"
#include "common/Encoding.h"
#include "common/TextPart.h"
#include "common/WrittenAddress.h"

namespace {

// The header block of the mode, made in one block of its size.
std::string Headers(const CMessage& mail, int mode) {
    CCountingSink count;
    mail.WriteHeaderBlock(count, mode);
    std::string headers;
    headers.reserve(count.GetCount());
    CStringSink sink(headers);
    mail.WriteHeaderBlock(sink, mode);
    return headers;
}

bool IsAsciiText(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

void WriteReply(CMail& reply, const CMail& answered, std::size_t quoteBytes, IByteSink& sink) {
    auto put = [&](std::string_view piece) { sink.Put(piece.data(), piece.size()); };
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
        reply.WriteHeaderBlock(sink, CMessage::modeEnvelope);
        sink.Put(reinterpret_cast<const char*>(reply.m_body.GetData()), static_cast<std::size_t>(reply.m_body.GetSize()));
        return;
    }
    // The body is the template's text, the head of the answered mail and the quote, handed
    // to sink piece by piece (encoded on the way): the answered mail's long header values
    // are not gathered again into one body text.
    std::string own = GetDecodedBody(reply);
    bool addedAscii = IsAsciiText(head) && IsAsciiText(quote);
    bool ascii = addedAscii && IsAsciiText(own);
    std::string charset = LowerTrimmed(reply.m_strCharset);
    std::string encoding = LowerTrimmed(reply.m_strContentTransferEncoding);
    if (!ascii && reply.m_strMimeVersion.IsEmpty()) reply.m_strMimeVersion = "1.0";
    if (ascii) {
        // Decoded, the template's text needs no transfer encoding any more.
        if (IsTransferEncoded(reply)) reply.m_strContentTransferEncoding = "7bit";
    } else if (addedAscii && !charset.empty() && charset != "us-ascii") {
        // The template's own charset covers the whole body; 8-bit text goes out in the
        // encoding the template declares when that carries it.
        if (encoding != "8bit" && encoding != "binary") {
            reply.m_strContentTransferEncoding = "quoted-printable";
            reply.WriteHeaderBlock(sink, CMessage::modeEnvelope);
            CQuotedPrintableEncoder encoder(sink);
            for (const std::string* piece : {&own, &head, &quote}) encoder.Put(piece->data(), piece->size());
            encoder.Finish();
            return;
        }
    } else {
        // One charset and encoding for the whole body: the template's text, the answered
        // mail's header values as they stand and its text all become UTF-8.
        std::string type = GetMediaType(reply);
        if (type.rfind("text/", 0) != 0) type = "text/plain";
        reply.SetContentType((type + "; charset=utf-8").c_str());
        reply.m_strContentTransferEncoding = "quoted-printable";
        reply.WriteHeaderBlock(sink, CMessage::modeEnvelope);
        CQuotedPrintableEncoder encoder(sink);
        own = TextToUtf8(own, charset.c_str());
        encoder.Put(own.data(), own.size());
        head = TextToUtf8(head, nullptr);
        encoder.Put(head.data(), head.size());
        encoder.Put(quote.data(), quote.size());
        encoder.Finish();
        return;
    }
    reply.WriteHeaderBlock(sink, CMessage::modeEnvelope);
    put(own);
    put(head);
    put(quote);
}

namespace {

// The report's text from the template: UTF-8 whatever the template was written in, sent as
// it stands when it is ASCII, else quoted-printable.
std::string TextPart(const CMail& reply) {
    std::string type = GetMediaType(reply);
    if (type.rfind("text/", 0) != 0) type = "text/plain";
    std::string text = WithCrLf(TextToUtf8(GetDecodedBody(reply), reply.m_strCharset));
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
    for (int i = 0; i < failed.m_lstRecipients.GetCount(); ++i) recipients.AddTail(failed.m_lstRecipients.GetAt(i));
    if (recipients.IsEmpty()) {
        // A mail that named no envelope recipient: the one address it was written to.
        KVL::CString to;
        ReadWrittenAddress(std::string_view(failed.m_strTo.GetBuffer(), failed.m_strTo.GetLength()),
                           AddressSource::fieldValue, to);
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

// Whether every byte handed in is ASCII.
class CAsciiCheck : public IByteSink {
public:
    void Put(const char* data, std::size_t size) override {
        for (std::size_t i = 0; i < size && m_bAscii; ++i)
            if (static_cast<unsigned char>(data[i]) >= 0x80) m_bAscii = false;
    }
    bool IsAscii() const { return m_bAscii; }

private:
    bool m_bAscii = true;
};

// The part with the failed mail (full: its header block here, its body after) or its
// header block as text in a charset it can be read in. The header block goes to sink
// from the mail, not gathered first.
void WriteOriginalPart(const CMail& failed, bool full, IByteSink& sink) {
    auto put = [&](std::string_view text) { sink.Put(text.data(), text.size()); };
    if (full) {
        // Declared 8bit: the body is not read twice to learn whether it is ASCII, and 8bit
        // is right for either.
        put("Content-Type: message/rfc822\r\nContent-Description: original message\r\n"
            "Content-Disposition: inline\r\nContent-Transfer-Encoding: 8bit\r\n\r\n");
        failed.WriteHeaderBlock(sink, CMessage::modeReturnPath);
        return;
    }
    CAsciiCheck check;
    failed.WriteHeaderBlock(check, CMessage::modeReturnPath);
    put("Content-Type: text/rfc822-headers");
    if (check.IsAscii()) {
        put("; charset=us-ascii\r\nContent-Description: original message header\r\n"
            "Content-Disposition: inline\r\nContent-Transfer-Encoding: 7bit\r\n\r\n");
        failed.WriteHeaderBlock(sink, CMessage::modeReturnPath);
        return;
    }
    put("; charset=utf-8\r\nContent-Description: original message header\r\n"
        "Content-Disposition: inline\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
    std::string headers = TextToUtf8(Headers(failed, CMessage::modeReturnPath), nullptr);
    CQuotedPrintableEncoder encoder(sink);
    encoder.Put(headers.data(), headers.size());
    encoder.Finish();
}

}  // namespace

void WriteReport(CMail& reply, const CMail& failed, bool full, const char* boundary, const char* reportingHost,
                 IByteSink& sink) {
    std::string text = TextPart(reply);
    std::string status = DeliveryStatusPart(reply, failed, reportingHost);
    KVL::CString type;
    type.Format("multipart/report; report-type=delivery-status;\r\n\tboundary=\"%s\"", boundary);
    reply.SetContentType(type);
    reply.m_strCharset.Empty();
    reply.m_strMimeVersion = "1.0";
    // The header form is ASCII (7bit, or quoted-printable text).
    reply.m_strContentTransferEncoding = full ? "8bit" : "7bit";
    // Marked automatic (RFC 3834), so that no responder answers it.
    if (FindHeaderValue(reply, "Auto-Submitted").IsEmpty()) reply.AddHeaderLine("Auto-Submitted: auto-generated");
    // Each piece goes to sink as it is made: the failed mail's header block and body are
    // never gathered into one text.
    auto put = [&](std::string_view piece) { sink.Put(piece.data(), piece.size()); };
    std::string delimiter = std::string("\r\n--") + boundary + "\r\n";
    reply.WriteHeaderBlock(sink, CMessage::modeEnvelope);
    put("This is a multi-part message in MIME format.\r\n");
    put(std::string_view(delimiter).substr(2));
    put(text);
    put(delimiter);
    put(status);
    put(delimiter);
    WriteOriginalPart(failed, full, sink);
    // The failed mail's body goes from its file in pieces, however large it is.
    if (full) failed.WriteBody(sink);
    put(std::string("\r\n--") + boundary + "--\r\n");
}
