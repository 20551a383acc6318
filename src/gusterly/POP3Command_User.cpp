// USER: the name for the next PASS.
#include "common/MailHlpr.h"
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"

// Stores the normalized name for the next PASS, replacing any earlier one; the name is not checked
// against the user database here.
void CPOP3Command_User::Execute() {
    KVL::CString name = m_args.GetText(0);
    if (name.IsEmpty()) {
        m_session.Reply("-ERR no username specified\r\n");
        return;
    }
    NormalizeUserName(name);
    m_session.SetUser(name);
    m_session.Reply("+OK password required\r\n");
}
