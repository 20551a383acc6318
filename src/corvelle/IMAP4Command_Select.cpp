// SELECT and EXAMINE: a new view of the mailbox; a failed one leaves none selected.
#include <cerrno>
#include <cstdio>
#include <string>

#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"

// A failed SELECT or EXAMINE still drops the view that was open before, so the client is left with
// no mailbox selected.
void CIMAP4Command_Select::Execute() {
    std::string name;
    if (ArgCount() != 1 || !GetString(0, name)) {
        BadArguments();
        return;
    }
    // The last argument asks for a writable view only for SELECT; EXAMINE (m_bReadOnly) opens the
    // same mailbox read-only.
    CIMAP4MailboxWrapper* view = CIMAP4MailboxWrapper::Create(m_session.GetAccount(), name.c_str(), !m_bReadOnly);
    if (view == nullptr) {
        // errno is saved before CloseView runs, because that call may change it, and the choice
        // between the UNAVAILABLE reply and the plain NO depends on it.
        int err = errno;
        // A SELECT deselects first (RFC 3501, 6.3.1): a failed one leaves no mailbox selected.
        m_session.CloseView();
        if (IsServerFailure(err))
            Reply(ServerFailureReply(m_bReadOnly ? "EXAMINE" : "SELECT", err).c_str());
        else
            Reply(m_bReadOnly ? "NO EXAMINE failed, can't examine mailbox" : "NO SELECT failed, can't select mailbox");
        return;
    }
    // The session takes the new view before any untagged line is built, and those lines are read
    // from it and its mailbox.
    m_session.SetView(view);
    CIMAP4Mailbox* mailbox = view->GetMailbox();
    unsigned recent = static_cast<unsigned>(mailbox->GetRecent());
    unsigned unseen = view->GetFirstUnseen();
    char text[600];
    // \Recent is listed among the flags only when the mailbox has recent mail: with 0 recent the
    // FLAGS line leaves it out.
    std::string out = recent ? "* FLAGS (\\Answered \\Deleted \\Draft \\Flagged \\Recent \\Seen)\r\n"
                             : "* FLAGS (\\Answered \\Deleted \\Draft \\Flagged \\Seen)\r\n";
    std::snprintf(text, sizeof text, "* %u EXISTS\r\n* %u RECENT\r\n", view->GetCount(), recent);
    out += text;
    // A first-unseen number of 0 means there is no unseen mail, so no UNSEEN line is sent.
    if (unseen) {
        std::snprintf(text, sizeof text, "* OK [UNSEEN %u] Message %u is first unseen\r\n", unseen, unseen);
        out += text;
    }
    // For EXAMINE the PERMANENTFLAGS list is empty, because a read-only view keeps no flag change.
    std::snprintf(text, sizeof text,
                  "* OK [UIDNEXT %u] Predicted next UID\r\n* OK [UIDVALIDITY %u] UIDs Valid\r\n"
                  "* OK [PERMANENTFLAGS (%s)] Unlimited\r\n",
                  mailbox->GetNextUID(), mailbox->GetUIDValidity(),
                  m_bReadOnly ? "" : "\\Answered \\Deleted \\Draft \\Flagged \\Seen");
    out += text;
    Finish(m_bReadOnly ? "OK [READ-ONLY] EXAMINE completed" : "OK [READ-WRITE] SELECT completed", true, out);
}
