// The per-mail value listings of UIDL and XAUTHLIST.
#include "gusterly/POP3MailList.h"

void ReplyMailList(CPOP3Session& session, int number, const std::function<KVL::CString(CPOP3Mail&)>& value) {
    CPOP3Account& account = session.GetAccount();
    if (number != 0) {
        CPOP3Mail* mail = account.GetMail(number);
        if (mail == nullptr) session.ReplyFormat("-ERR mail %d not available\r\n", number);
        else if (mail->IsDeleted()) session.ReplyFormat("-ERR mail %d has been deleted\r\n", number);
        else session.ReplyFormat("+OK %d %s\r\n", number, value(*mail).GetBuffer());
        return;
    }
    KVL::CString reply("+OK\r\n"), line;
    for (int i = 1; i <= account.GetCount(); ++i) {
        CPOP3Mail* mail = account.GetMail(i);
        if (mail->IsDeleted()) continue;
        line.Format("%d %s\r\n", i, value(*mail).GetBuffer());
        reply += line;
    }
    reply += ".\r\n";
    session.Reply(reply);
}
