// RSET: drops the current transaction; allowed in every state.
#include "dranmoor/SMTPCommands.h"
#include "dranmoor/SMTPSession.h"

void CSMTPCommand_Reset::Execute() {
    m_pSession->Reset();
    m_pSession->Reply("250 2.0.0 server reset\r\n");
}
