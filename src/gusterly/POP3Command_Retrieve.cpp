// RETR: a whole mail, dot-stuffed from its first line on and ended by the dot line.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"
#include "kvl/CLogger.h"

void CPOP3Command_Retrieve::Execute() {
    int number = m_args.GetNumber(0);
    if (number < 1) {
        m_session.Reply("-ERR invalid or missing parameter for RETR command\r\n");
        return;
    }
    CPOP3Mail* mail = GetUndeletedMail(number);
    if (mail == nullptr) return;
    KVL::CString line;
    line.Format("+OK %lld octets\r\n", static_cast<long long>(mail->GetSize()));
    std::size_t sent = 0;
    if (SendUndeletedMail(number, line, -1, sent) == nullptr) return;
    KVL::GetLogger().Info("mail %s with %lld bytes retrieved", mail->GetUID().GetBuffer(),
                          static_cast<long long>(mail->GetSize()));
    LogRetrievalTraffic(static_cast<long long>(mail->GetSize()));
}
