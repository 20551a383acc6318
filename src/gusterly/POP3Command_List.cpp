// LIST: the size of one mail, or of every mail not marked deleted.
#include <cstdio>
#include <string>

#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"

void CPOP3Command_List::Execute() {
    CPOP3Account& account = m_session.GetAccount();
    int number = m_args.GetNumber(0);
    if (number != 0) {
        CPOP3Mail* mail = account.GetMail(number);
        if (mail == nullptr) m_session.ReplyFormat("-ERR mail %d not available\r\n", number);
        else if (mail->IsDeleted()) m_session.ReplyFormat("-ERR mail %d has been deleted\r\n", number);
        else m_session.ReplyFormat("+OK %d %lld\r\n", number, static_cast<long long>(mail->GetSize()));
        return;
    }
    int count = 0;
    std::int64_t size = 0;
    account.GetStatus(count, size, false);
    // Built in one growing buffer: a maildrop of many mails costs one pass.
    char line[64];
    std::snprintf(line, sizeof line, "+OK %d messages (%lld octets)\r\n", count, static_cast<long long>(size));
    std::string reply(line);
    for (int i = 1; i <= account.GetCount(); ++i) {
        CPOP3Mail* mail = account.GetMail(i);
        if (mail->IsDeleted()) continue;
        std::snprintf(line, sizeof line, "%d %lld\r\n", i, static_cast<long long>(mail->GetSize()));
        reply += line;
    }
    reply += ".\r\n";
    m_session.Reply(reply.c_str());
}
