// The per-mail value listings of UIDL and XAUTHLIST.
#include "gusterly/POP3MailList.h"

#include <cstdio>
#include <string>

void ReplyMailList(CPOP3Session& session, int number, const std::function<KVL::CString(CPOP3Mail&)>& value) {
    CPOP3Account& account = session.GetAccount();
    if (number != 0) {
        CPOP3Mail* mail = account.GetMail(number);
        if (mail == nullptr) session.ReplyFormat("-ERR mail %d not available\r\n", number);
        else if (mail->IsDeleted()) session.ReplyFormat("-ERR mail %d has been deleted\r\n", number);
        else session.ReplyFormat("+OK %d %s\r\n", number, value(*mail).GetBuffer());
        return;
    }
    // Built in one growing buffer: a maildrop of many mails costs one pass.
    std::string reply("+OK\r\n");
    char prefix[16];
    for (int i = 1; i <= account.GetCount(); ++i) {
        CPOP3Mail* mail = account.GetMail(i);
        if (mail->IsDeleted()) continue;
        std::snprintf(prefix, sizeof prefix, "%d ", i);
        reply += prefix;
        reply += value(*mail).GetBuffer();
        reply += "\r\n";
    }
    reply += ".\r\n";
    session.Reply(reply.c_str());
}
