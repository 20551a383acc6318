// XAUTHLIST: the X-Authenticated-As value of one mail, or of every mail not marked deleted.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3MailList.h"
#include "gusterly/POP3Session.h"

void CPOP3Command_XAuthList::Execute() {
    int folder = m_session.GetAccount().GetFolderHandle();
    ReplyMailList(m_session, m_args.GetNumber(0),
                  [folder](CPOP3Mail& mail) { return mail.ReadAuthenticatedAs(folder); });
}
