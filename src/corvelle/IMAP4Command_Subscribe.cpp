// SUBSCRIBE and UNSUBSCRIBE: the account's subscription list (the mailbox need not exist).
#include "corvelle/IMAP4Account.h"
#include <cerrno>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4Session.h"

void CIMAP4Command_Subscribe::Execute() {
    std::string name;
    if (ArgCount() != 1 || !GetString(0, name)) {
        BadArguments();
        return;
    }
    CIMAP4Account* account = m_session.GetAccount();
    // Only SUBSCRIBE checks the name; UNSUBSCRIBE goes to the account with any name, so an invalid
    // or removed mailbox can still be unsubscribed.
    if (m_bSubscribe && account->CheckMailboxName(name.c_str()) != CIMAP4Account::resultOk) {
        Finish("NO SUBSCRIBE failed, can't subscribe mailbox");
        return;
    }
    bool done = m_bSubscribe ? account->Subscribe(name.c_str()) : account->Unsubscribe(name.c_str());
    // errno is read right after the account call, before Finish can change it, and it is consulted
    // only when the call failed.
    int err = errno;
    if (done) Finish(m_bSubscribe ? "OK SUBSCRIBE completed" : "OK UNSUBSCRIBE completed");
    else if (IsServerFailure(err)) Finish(ServerFailureReply(m_bSubscribe ? "SUBSCRIBE" : "UNSUBSCRIBE", err).c_str());
    else Finish(m_bSubscribe ? "NO SUBSCRIBE failed, can't subscribe mailbox" : "NO UNSUBSCRIBE failed, mailbox is not subscribed");
}
