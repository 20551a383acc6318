// RSET: every deleted mark is cleared.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"

void CPOP3Command_Reset::Execute() {
    CPOP3Account& account = m_session.GetAccount();
    // Marks are cleared first, so the count and size in the reply are taken after the reset.
    account.Reset();
    int count = 0;
    std::int64_t size = 0;
    account.GetStatus(count, size, true);
    m_session.ReplyFormat("+OK %d messages (%lld octets)\r\n", count, static_cast<long long>(size));
}
