// TOP: the header block and the first lines of the body, dot-stuffed like RETR.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"
#include "kvl/CLogger.h"

void CPOP3Command_Top::Execute() {
    int number = m_args.GetNumber(0);
    int lines = m_args.GetNumber(1, -1);
    if (number < 1 || lines < 0) {
        m_session.Reply("-ERR invalid or missing parameter for TOP command\r\n");
        return;
    }
    std::size_t sent = 0;
    CPOP3Mail* mail = SendUndeletedMail(number, "+OK\r\n", lines, sent);
    if (mail == nullptr) return;
    KVL::GetLogger().Info("header of mail %s with %zu bytes retrieved", mail->GetUID().GetBuffer(), sent);
    LogRetrievalTraffic(static_cast<long long>(sent));
}
