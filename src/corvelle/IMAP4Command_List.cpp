// LIST and LSUB: the account's folders or subscriptions matching reference and pattern.
#include "corvelle/IMAP4Account.h"
#include <cerrno>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4Session.h"

// Serves both LIST and LSUB: m_bSubscribed picks the account call, the reply words and the failure
// text, while argument parsing is shared.
void CIMAP4Command_List::Execute() {
    std::string reference, pattern;
    if (ArgCount() != 2 || !GetString(0, reference) || !GetString(1, pattern)) {
        BadArguments();
        return;
    }
    CIMAP4Account* account = m_session.GetAccount();
    // Only LIST answers an empty pattern with the fixed root line; LSUB with an empty pattern
    // still goes on to ListSubscriptions.
    if (pattern.empty() && !m_bSubscribed) {
        // The hierarchy delimiter and root (RFC 3501, 6.3.8).
        Finish("OK LIST completed", true, "* LIST (\\Noselect) \"/\" \"\"\r\n");
        return;
    }
    std::string full = reference;
    // Joins with exactly one '/': reference "Work" and pattern "%" give "Work/%", while "Work/" or
    // a pattern starting with '/' are joined as they are.
    if (!full.empty() && full.back() != '/' && pattern.front() != '/') full += '/';
    full += pattern;
    KVL::CString lines;
    bool ok = m_bSubscribed ? account->ListSubscriptions(full.c_str(), lines) : account->List(full.c_str(), lines);
    if (!ok) {
        // errno is read at once, before building a reply can change it.
        int err = errno;
        if (IsServerFailure(err)) Reply(ServerFailureReply(m_bSubscribed ? "LSUB" : "LIST", err).c_str());
        else Reply(m_bSubscribed ? "NO LSUB failed" : "NO LIST failed");
        return;
    }
    Finish(m_bSubscribed ? "OK LSUB completed" : "OK LIST completed", true,
           std::string(lines.GetBuffer(), lines.GetLength()));
}
