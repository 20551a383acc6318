// XAUTHLIST: the X-Authenticated-As value of one mail, or of every mail not marked deleted.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3MailList.h"

void CPOP3Command_XAuthList::Execute() {
    ReplyMailList(m_session, m_args.GetNumber(0), [](CPOP3Mail& mail) { return mail.m_strAuthenticatedAs; });
}
