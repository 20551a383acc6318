// Building the reply and the report text; the automatic-reply rules against mail loops.
#include "duviz/ReplyText.h"

#include <cstring>
#include <strings.h>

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

KVL::CString Trimmed(const char* text) {
    KVL::CString value(text);
    value.Trim();
    return value;
}

}  // namespace

KVL::CString FindHeaderValue(const CMail& mail, const char* name) {
    std::size_t length = std::strlen(name);
    for (KVL::CStringList::CIterator it(mail.m_lstHeaders); it.HasNext();) {
        KVL::CString line = it.Next();
        if (line.GetLength() > length && line[length] == ':' && strncasecmp(line, name, length) == 0)
            return Trimmed(line.GetBuffer() + length + 1);
    }
    return KVL::CString();
}

std::string BuildReply(const CMail& reply, const CMail& answered, std::size_t quoteBytes) {
    std::string out = Headers(reply, CMessage::modeEnvelope);
    AppendBody(out, reply, static_cast<std::size_t>(-1));
    out += "\r\n\r\n----- Original Message -----\r\nFrom:    ";
    out += answered.m_strFromAddress.GetBuffer();
    out += "\r\nTo:      ";
    out += answered.m_strTo.GetBuffer();
    out += "\r\nDate:    ";
    out += answered.m_strDate.GetBuffer();
    out += "\r\nSubject: ";
    out += answered.m_strSubject.GetBuffer();
    out += "\r\n\r\n";
    AppendBody(out, answered, quoteBytes);
    return out;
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

KVL::CString WhyNoAutoReply(const CMail& mail, bool answerBulk) {
    const KVL::CString& sender = mail.m_strEnvelopeFrom;
    if (sender.IsEmpty()) return "null sender";
    KVL::CString local = sender.Find('@') >= 0 ? sender.LeftOf('@') : sender;
    if (local.CompareNoCase("MAILER-DAEMON") == 0) return "sender is a mailer daemon";
    KVL::CString submitted = FindHeaderValue(mail, "Auto-Submitted");
    if (!submitted.IsEmpty() && Trimmed(submitted.LeftOf(';')).CompareNoCase("no") != 0)
        return KVL::CString("Auto-Submitted: ") + submitted;
    KVL::CString precedence = Trimmed(mail.m_strPrecedence);
    if (precedence.CompareNoCase("junk") == 0 || precedence.CompareNoCase("list") == 0 ||
        (!answerBulk && precedence.CompareNoCase("bulk") == 0))
        return KVL::CString("Precedence: ") + precedence;
    if (!FindHeaderValue(mail, "List-Id").IsEmpty()) return "list mail";
    return KVL::CString();
}
