// CREATE: a new mailbox (and the missing mailboxes above it, RFC 3501 6.3.3).
#include "corvelle/IMAP4Account.h"
#include <cerrno>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"

void CIMAP4Command_Create::Execute() {
    std::string name;
    if (ArgCount() != 1 || !GetString(0, name)) {
        BadArguments();
        return;
    }
    // Only the returned result picks the reply; errno matters only when the result is
    // resultFailed.
    CIMAP4Account::EResult result = m_session.GetAccount()->CreateMailbox(name.c_str());
    if (result == CIMAP4Account::resultOk) {
        Finish("OK CREATE completed");
        return;
    }
    // errno is saved before the logger call, which could overwrite it.
    int err = errno;
    KVL::GetLogger().Error("could not create mailbox \"%s\"", KVL::EscapeLogText(name.c_str()).GetBuffer());
    // An existing mailbox gets ALREADYEXISTS. A resultFailed with a server-side errno gets a
    // server failure reply. Every other result gets the generic NO.
    if (result == CIMAP4Account::resultExists) Finish("NO [ALREADYEXISTS] CREATE failed, mailbox already exists");
    else if (result == CIMAP4Account::resultFailed && IsServerFailure(err))
        Finish(ServerFailureReply("CREATE", err).c_str());
    else Finish("NO CREATE failed, can't create mailbox with that name");
}
