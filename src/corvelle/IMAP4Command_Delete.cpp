// DELETE: removes a mailbox; never INBOX, one with mailboxes below it, or one in use.
#include "corvelle/IMAP4Account.h"
#include <cerrno>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"

void CIMAP4Command_Delete::Execute() {
    std::string name;
    if (ArgCount() != 1 || !GetString(0, name)) {
        BadArguments();
        return;
    }
    // INBOX is refused as an invalid name before the account is asked, so it gets the generic NO
    // from the default case.
    CIMAP4Account::EResult result = CIMAP4Account::IsInbox(name.c_str())
                                        ? CIMAP4Account::resultInvalidName
                                        : m_session.GetAccount()->DeleteMailbox(name.c_str());
    if (result == CIMAP4Account::resultOk) {
        Finish("OK DELETE completed");
        return;
    }
    // errno is saved before logging, and it is used only for resultFailed.
    int err = errno;
    KVL::GetLogger().Error("could not delete mailbox \"%s\"", KVL::EscapeLogText(name.c_str()).GetBuffer());
    // A resultFailed without a server-side errno falls through to the switch and gets the default
    // NO.
    if (result == CIMAP4Account::resultFailed && IsServerFailure(err)) {
        Finish(ServerFailureReply("DELETE", err).c_str());
        return;
    }
    // Each refusal the account names gets its own response code, so the client can tell a missing
    // mailbox from one that is in use.
    switch (result) {
    case CIMAP4Account::resultNotFound: Finish("NO [NONEXISTENT] DELETE failed, no such mailbox"); break;
    case CIMAP4Account::resultHasChildren: Finish("NO DELETE failed, mailbox has inferior hierarchical names"); break;
    case CIMAP4Account::resultInUse: Finish("NO [INUSE] DELETE failed, mailbox is selected in a session"); break;
    default: Finish("NO DELETE failed, can't delete mailbox with that name"); break;
    }
}
