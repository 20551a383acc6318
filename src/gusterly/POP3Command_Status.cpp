// STAT: number and size of the mails not marked deleted.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"

void CPOP3Command_Status::Execute() {
    int count = 0;
    std::int64_t size = 0;
    m_session.GetAccount().GetStatus(count, size, false);
    m_session.ReplyFormat("+OK %d %lld\r\n", count, static_cast<long long>(size));
}
