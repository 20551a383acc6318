// EXPUNGE and UID EXPUNGE (RFC 4315): the \Deleted mails of the mailbox, or of a UID set,
// removed and told as EXPUNGE lines.
#include <algorithm>
#include <cerrno>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"

void CIMAP4Command_Expunge::Execute() {
    CIMAP4MailboxWrapper* view = m_session.GetView();
    std::vector<Range> ranges;
    if (m_bUid) {
        if (ArgCount() != 1 || m_args[0].kind != EIMAP4TokenKind::Atom || !ParseSequenceSet(m_args[0].text, ranges)) {
            BadArguments();
            return;
        }
    } else if (ArgCount() != 0) {
        BadArguments();
        return;
    }
    if (!view->IsWritable()) {
        Reply(m_bUid ? "NO UID EXPUNGE failed" : "NO EXPUNGE failed");
        return;
    }
    CIMAP4ViewChanges changes;
    bool ok = true;
    int err = 0;
    if (!m_bUid) {
        ok = view->Expunge(1, 0xFFFFFFFFu, changes);
        err = ok ? 0 : errno;
    } else {
        // "*" is the highest UID the session knows.
        std::vector<unsigned> uids = view->GetUIDs();
        unsigned highest = uids.empty() ? 0 : uids.back();
        for (const Range& range : ranges) {
            unsigned a = range.nFirst ? range.nFirst : highest;
            unsigned b = range.nLast ? range.nLast : highest;
            if (a == 0 || b == 0) continue;
            if (!view->Expunge(std::min(a, b), std::max(a, b), changes) && ok) {
                ok = false;
                err = errno;
            }
        }
    }
    std::string out;
    changes.Format(out);
    if (!ok) {
        // What was removed before the failure is told all the same.
        if (IsServerFailure(err)) Finish(ServerFailureReply(m_bUid ? "UID EXPUNGE" : "EXPUNGE", err).c_str(), true, out);
        else Finish(m_bUid ? "NO UID EXPUNGE failed" : "NO EXPUNGE failed", true, out);
        return;
    }
    Finish(m_bUid ? "OK UID EXPUNGE completed" : "OK EXPUNGE completed", true, out);
}
