// NOOP.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"

// Changes nothing; the reply only shows the connection still answers.
void CPOP3Command_Noop::Execute() { m_session.Reply("+OK server ready\r\n"); }
