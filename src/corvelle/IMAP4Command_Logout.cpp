// LOGOUT: the farewell, the account given back, the end of the session.
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"

void CIMAP4Command_Logout::Execute() { LogOut(); }

// Gives the account back first, then sends the farewell, logs the end and only then ends the
// session.
void CIMAP4Command_Logout::LogOut() {
    m_session.ReleaseAccount();
    // The untagged BYE and the tagged OK go out in one reply; the format pads the second number to
    // two digits and the third to four.
    m_session.ReplyFormat("* BYE %s %s %d.%02d.%04d.%d%s logging out\r\n%s OK LOGOUT completed\r\n",
                          m_session.GetLocalHostName().GetBuffer(), "Tolvane IMAP4 server", 5, 0, 6003, 1, "",
                          m_strTag.c_str());
    KVL::GetLogger().Info("connection from %s [%s]:%d terminated", m_session.GetPeerHostName().GetBuffer(),
                          m_session.GetPeerAddressText().GetBuffer(), m_session.GetPeerPort());
    m_session.End();
}
