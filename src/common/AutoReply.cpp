// Which mails get no automatic answer.
#include "common/AutoReply.h"

#include <cstring>
#include <strings.h>

namespace {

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
