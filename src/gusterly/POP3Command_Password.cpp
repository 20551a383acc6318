// PASS: logs in the user of the last USER with the rest of the line as password, so a
// password may hold blanks.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"

void CPOP3Command_Password::Execute() {
    KVL::CString user = m_session.GetUser();
    if (user.IsEmpty()) {
        m_session.Reply("-ERR no username specified\r\n");
        return;
    }
    int result = m_session.GetAccount().Open(user, m_args.GetRest(), m_session.GetPeerAddressObject());
    FinishLogin(result, user);
}
