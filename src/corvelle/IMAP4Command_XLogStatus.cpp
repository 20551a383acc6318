// XLOGSTATUS: a dump of the sessions, the pooled mailboxes and the mail cache into the
// program log, for the administrator. Each list is read under its own lock.
#include <string>
#include <vector>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4MailCache.h"
#include "corvelle/IMAP4Mailbox.h"
#include "corvelle/IMAP4Service.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"

void CIMAP4Command_XLogStatus::Execute() {
    if (ArgCount() != 0) {
        BadArguments();
        return;
    }
    KVL::CLogger& log = KVL::GetLogger();
    log.Info("*** detailed server status - begin ***");
    log.Info("running sessions:");
    {
        CSessionManager& sessions = m_session.GetIMAP4Service().m_sessions;
        // The session manager stays locked for this block only, so no session can be added or
        // removed while the list is walked.
        KVL::CAutoLock lock(sessions);
        CSessionManager::CIterator it(&sessions);
        while (it.HasNext()) {
            CConnectionThread* session = it.Next();
            // '!' marks the session that issued this command, and a blank marks every other
            // session.
            log.Info("%p %c [%s]:%d -> [%s]:%d", static_cast<void*>(session), session == &m_session ? '!' : ' ',
                     session->GetPeerAddressText().GetBuffer(), session->GetPeerPort(),
                     session->GetLocalAddressText().GetBuffer(), session->GetLocalPort());
        }
    }
    log.Info("pooled mailboxes:");
    // The pool lines are logged only when the configured DebugLogging is above 3; otherwise the
    // heading appears with nothing under it.
    if (KVL::GetConfig().GetInt("DebugLogging", 0) > 3) {
        std::vector<std::string> lines;
        CIMAP4Mailbox::GetPoolLines(lines);
        log.Info("Showing contents of CIMAP4Mailbox::m_mapMailboxes:");
        log.Info("--------------------------------------------------");
        for (const std::string& line : lines) log.Info("%s", line.c_str());
    }
    std::vector<std::string> entries, invalidated;
    // The cache hands back its lines as copies, and they are logged afterwards outside whatever
    // lock the cache uses.
    CIMAP4MailCache::GetStatusLines(entries, invalidated);
    log.Info("mail cache entries:");
    for (const std::string& line : entries) log.Info("%s", line.c_str());
    log.Info("invalidated mail cache entries:");
    for (const std::string& line : invalidated) log.Info("%s", line.c_str());
    log.Info("*** detailed server status - end ***");
    Finish("OK XLOGSTATUS completed");
}
