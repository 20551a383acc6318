// IDLE (RFC 2177): tells the selected mailbox's changes as they happen until the client
// sends DONE; a client silent for 30 minutes is logged out.
#include <strings.h>

#include <cstdint>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CTime.h"

namespace {

constexpr std::int64_t kIdleLimit = 1800;

}  // namespace

void CIMAP4Command_Idle::Execute() {
    if (ArgCount() != 0) {
        BadArguments();
        return;
    }
    m_session.Reply("+ idling\r\n");
    CServerSocket* socket = m_session.GetSocket();
    // On the monotonic clock: a clock set forward must not log every idling client out.
    std::int64_t lastActivity = KVL::CTime::GetSteadySeconds();
    for (;;) {
        // An account that went has no news: its mailbox is not looked at again (DONE is
        // answered that the account is gone).
        CIMAP4MailboxWrapper* view = IsAccountGone() ? nullptr : m_session.GetView();
        if (view && view->HasChanges()) {
            std::string out;
            m_session.AppendUpdates(out, true);
            if (!out.empty()) m_session.SendData(out);
        }
        if (m_session.IsStopRequested()) return;
        // Bytes already received (also inside TLS) count as readable.
        if (socket->IsInputWaiting(1)) {
            KVL::CString line;
            CIMAP4Session::ELine read = m_session.ReadLine(line, true);
            if (read == CIMAP4Session::ELine::Closed) {
                m_session.End();
                return;
            }
            lastActivity = KVL::CTime::GetSteadySeconds();
            if (read == CIMAP4Session::ELine::Ok && strcasecmp(line.GetBuffer(), "DONE") == 0) {
                Finish("OK IDLE completed");
                return;
            }
            // Anything else is not part of IDLE: ignored.
        }
        if (KVL::CTime::GetSteadySeconds() - lastActivity > kIdleLimit) {
            LogOut();
            return;
        }
    }
}
