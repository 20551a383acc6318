// RENAME: moves a mailbox and the mailboxes below it; never over an existing one.
#include "corvelle/IMAP4Account.h"
#include <cerrno>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"

void CIMAP4Command_Rename::Execute() {
    std::string oldName, newName;
    if (ArgCount() != 2 || !GetString(0, oldName) || !GetString(1, newName)) {
        BadArguments();
        return;
    }
    // INBOX is the account folder itself: it cannot move, and moving its mails under a
    // new name is not what a client asking to rename it can see coming.
    if (CIMAP4Account::IsInbox(oldName.c_str())) {
        Finish("NO RENAME failed, INBOX cannot be renamed");
        return;
    }
    CIMAP4Account::EResult result = m_session.GetAccount()->RenameMailbox(oldName.c_str(), newName.c_str());
    if (result == CIMAP4Account::resultOk) {
        Finish("OK RENAME completed");
        return;
    }
    int err = errno;
    KVL::GetLogger().Error("could not rename mailbox \"%s\" to \"%s\"", KVL::EscapeLogText(oldName.c_str()).GetBuffer(),
                           KVL::EscapeLogText(newName.c_str()).GetBuffer());
    if (result == CIMAP4Account::resultFailed && IsServerFailure(err)) {
        Finish(ServerFailureReply("RENAME", err).c_str());
        return;
    }
    switch (result) {
    case CIMAP4Account::resultNotFound: Finish("NO [NONEXISTENT] RENAME failed, no such mailbox"); break;
    case CIMAP4Account::resultExists: Finish("NO [ALREADYEXISTS] RENAME failed, target mailbox exists"); break;
    case CIMAP4Account::resultInvalidName: Finish("NO RENAME failed, can't rename mailbox with that name"); break;
    case CIMAP4Account::resultInUse: Finish("NO [INUSE] RENAME failed, mailbox is selected in a session"); break;
    default: Finish("NO RENAME failed"); break;
    }
}
