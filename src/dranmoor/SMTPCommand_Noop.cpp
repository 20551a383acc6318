// NOOP: answers; allowed in every state.
#include "dranmoor/SMTPCommands.h"
#include "dranmoor/SMTPSession.h"

void CSMTPCommand_Noop::Execute() { m_pSession->Reply("250 2.0.0 server ready\r\n"); }
