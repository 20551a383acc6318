// CLOSE: removes the \Deleted mails of a writable mailbox without telling them, then
// leaves the selected state.
#include <cerrno>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"

void CIMAP4Command_Close::Execute() {
    CIMAP4MailboxWrapper* view = m_session.GetView();
    if (view->IsWritable()) {
        CIMAP4ViewChanges ignored;
        if (!view->Expunge(1, 0xFFFFFFFFu, ignored)) {
            int err = errno;
            Reply(IsServerFailure(err) ? ServerFailureReply("CLOSE", err).c_str() : "NO CLOSE failed");
            return;
        }
    }
    m_session.CloseView();
    Reply("OK CLOSE completed");
}
