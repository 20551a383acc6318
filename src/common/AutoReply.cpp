// Which mails get no automatic answer.
#include "common/AutoReply.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "common/Address.h"
#include "common/Aliases.h"
#include "common/Encoding.h"
#include "common/MailList.h"

namespace {

KVL::CString Trimmed(const char* text) {
    KVL::CString value(text);
    value.Trim();
    return value;
}

KVL::CString Trimmed(std::string_view text) {
    KVL::CString value(text.data(), static_cast<unsigned>(text.size()));
    value.Trim();
    return value;
}

// An address that serves a list or a mail program rather than a person (RFC 2142 and list
// conventions): "owner-<list>" and "<list>-request", with or without a detail.
bool IsListServiceAddress(const char* address) {
    KVL::CString local = GetLocalPart(address);
    local.MakeLower();
    if (local.StartsWith("owner-")) return true;
    const char* const kRequest = "-request";
    const unsigned length = static_cast<unsigned>(std::strlen(kRequest));
    for (int at = local.Find(kRequest); at >= 0; at = local.Find(kRequest, at + 1)) {
        unsigned end = static_cast<unsigned>(at) + length;
        if (end == local.GetLength() || local[end] == GetLocalPartDelimiter()) return true;
    }
    return false;
}

}  // namespace

KVL::CString FindHeaderValue(const CMail& mail, const char* name) {
    std::size_t length = std::strlen(name);
    for (CHeaderLines::CIterator it(mail.m_lstHeaders); it.HasNext(); it.Advance()) {
        std::string_view line = it.Current();
        if (line.size() > length && line[length] == ':' && strncasecmp(line.data(), name, length) == 0)
            return Trimmed(line.substr(length + 1));
    }
    return KVL::CString();
}

KVL::CString FindAutoSubmitted(const CMail& mail) {
    // Every Auto-Submitted field counts: a "no" before another value does not hide it.
    static constexpr const char* kName = "Auto-Submitted";
    const std::size_t length = std::strlen(kName);
    for (CHeaderLines::CIterator it(mail.m_lstHeaders); it.HasNext(); it.Advance()) {
        std::string_view line = it.Current();
        if (line.size() <= length || line[length] != ':' || strncasecmp(line.data(), kName, length) != 0) continue;
        KVL::CString value = Trimmed(line.substr(length + 1));
        // The keyword before any parameter, without comments ("no (typed by hand)").
        KVL::CString head = value.LeftOf(';');
        KVL::CString keyword;
        int depth = 0;
        for (const char* p = head; *p; ++p) {
            if (*p == '(') ++depth;
            else if (*p == ')' && depth > 0) --depth;
            else if (depth == 0) keyword += *p;
        }
        if (!value.IsEmpty() && Trimmed(keyword).CompareNoCase("no") != 0) return value;
    }
    return KVL::CString();
}

KVL::CString DescribeNotOneSender(const CMail& mail) {
    // One line, however long the field: folding goes, a long list is cut.
    KVL::CString value = UnfoldHeaderText(mail.GetSenderAsRead());
    value.Trim();
    if (value.GetLength() > kMaxAddressLength) value = value.Left(kMaxAddressLength) + "...";
    for (unsigned i = 0; i < value.GetLength(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) value.SetAt(static_cast<int>(i), '?');
    }
    KVL::CString text;
    text.Format("sender \"%s\" is not one address", value.GetBuffer());
    return text;
}

bool IsAutoSubmitted(const CMail& mail) { return !FindAutoSubmitted(mail).IsEmpty(); }

KVL::CString WhyNoAutoReply(const CMail& mail, bool answerBulk) {
    const KVL::CString& sender = mail.m_strEnvelopeFrom;
    if (sender.IsEmpty()) return "null sender";
    KVL::CString local = sender.Find('@') >= 0 ? sender.LeftOf('@') : sender;
    if (local.CompareNoCase("MAILER-DAEMON") == 0) return "sender is a mailer daemon";
    if (IsListServiceAddress(sender)) return "sender is a list service address";
    for (int i = 0; i < mail.m_lstRecipients.GetCount(); ++i)
        if (IsSameMailbox(sender, mail.m_lstRecipients.GetAt(i))) return "sender is the recipient's own address";
    KVL::CString submitted = FindAutoSubmitted(mail);
    if (!submitted.IsEmpty()) return KVL::CString("Auto-Submitted: ") + submitted;
    KVL::CString precedence = Trimmed(mail.m_strPrecedence);
    if (precedence.CompareNoCase("junk") == 0 || precedence.CompareNoCase("list") == 0 ||
        (!answerBulk && precedence.CompareNoCase("bulk") == 0))
        return KVL::CString("Precedence: ") + precedence;
    if (!FindHeaderValue(mail, "List-Id").IsEmpty()) return "list mail";
    return KVL::CString();
}

CMail MakeAutomaticMail(const char* from, const char* to, const char* subject, const KVL::CString& text,
                        const char* messageId, const char* mark) {
    CMail mail;
    // From the null sender: a responder that answers the envelope sender does not answer
    // it, and nothing can bounce back to the address it comes from.
    mail.SetSender("");
    mail.SetFromAddress(from);
    mail.SetRecipients(to);
    mail.m_strSubject = subject;
    mail.m_strMessageID = messageId;
    std::string body = TextToUtf8(std::string(text.GetBuffer(), text.GetLength()), nullptr);
    mail.m_strMimeVersion = "1.0";
    mail.SetContentType("text/plain; charset=utf-8");
    bool ascii = std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    mail.m_strContentTransferEncoding = ascii ? "7bit" : "quoted-printable";
    if (!ascii) body = QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    // Marked automatic: another responder or list program does not answer it.
    mail.AddHeaderLine(mark);
    AssignBytes(mail.m_body, body.data(), body.size());
    return mail;
}
