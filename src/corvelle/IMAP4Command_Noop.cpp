// NOOP: tells the selected mailbox's changes (new mails, expunges, flags of other sessions),
// every mail stored before it among them.
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"

void CIMAP4Command_Noop::Execute() {
    if (CIMAP4MailboxWrapper* view = m_session.GetView()) view->Refresh();
    Finish("OK NOOP completed");
}
