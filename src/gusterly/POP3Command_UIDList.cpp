// UIDL: the unique id (the file's UID) of one mail, or of every mail not marked deleted.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3MailList.h"

void CPOP3Command_UIDList::Execute() {
    ReplyMailList(m_session, m_args.GetNumber(0), [](CPOP3Mail& mail) { return mail.GetUID(); });
}
