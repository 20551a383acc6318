// CREATE: a new mailbox (and the missing mailboxes above it, RFC 3501 6.3.3).
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"

void CIMAP4Command_Create::Execute() {
    std::string name;
    if (ArgCount() != 1 || !GetString(0, name)) {
        BadArguments();
        return;
    }
    CIMAP4Account::EResult result = m_session.GetAccount()->CreateMailbox(name.c_str());
    if (result == CIMAP4Account::resultOk) {
        Finish("OK CREATE completed");
        return;
    }
    KVL::GetLogger().Error("could not create mailbox \"%s\"", KVL::EscapeLogText(name.c_str()).GetBuffer());
    Finish(result == CIMAP4Account::resultExists ? "NO [ALREADYEXISTS] CREATE failed, mailbox already exists"
                                                 : "NO CREATE failed, can't create mailbox with that name");
}
