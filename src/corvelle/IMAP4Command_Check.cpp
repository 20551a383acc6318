// CHECK: the mailbox brought up to date with every mail stored before it, like NOOP.
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"

void CIMAP4Command_Check::Execute() {
    m_session.GetView()->Refresh();
    Finish("OK CHECK completed");
}
