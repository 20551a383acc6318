// SUBSCRIBE and UNSUBSCRIBE: the account's subscription list (the mailbox need not exist).
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Session.h"

void CIMAP4Command_Subscribe::Execute() {
    std::string name;
    if (ArgCount() != 1 || !GetString(0, name)) {
        BadArguments();
        return;
    }
    CIMAP4Account* account = m_session.GetAccount();
    if (m_bSubscribe) {
        if (account->CheckMailboxName(name.c_str()) != CIMAP4Account::resultOk || !account->Subscribe(name.c_str()))
            Finish("NO SUBSCRIBE failed, can't subscribe mailbox");
        else
            Finish("OK SUBSCRIBE completed");
        return;
    }
    if (!account->Unsubscribe(name.c_str())) Finish("NO UNSUBSCRIBE failed, mailbox is not subscribed");
    else Finish("OK UNSUBSCRIBE completed");
}
