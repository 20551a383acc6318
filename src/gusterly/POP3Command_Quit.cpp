// QUIT: removes the marked mails (the UPDATE state) and ends the session.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"
#include "kvl/CLogger.h"

void CPOP3Command_Quit::Execute() {
    CPOP3Account& account = m_session.GetAccount();
    bool removed = true;
    if (m_session.GetState() == EPOP3State::Transaction) removed = account.ApplyChanges();
    account.Unload();
    // A mail that could not be removed stays, and the client hears of it.
    m_session.Reply(removed ? "+OK goodbye\r\n" : "-ERR some deleted messages not removed\r\n");
    KVL::GetLogger().Info("connection from %s [%s]:%d terminated", m_session.GetPeerHostName().GetBuffer(),
                          m_session.GetPeerAddressText().GetBuffer(), m_session.GetPeerPort());
    m_session.End();
}
