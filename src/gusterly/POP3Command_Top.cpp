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
    CPOP3Mail* mail = LoadUndeletedMail(number);
    if (mail == nullptr) return;
    std::size_t sent = m_session.ReplyWithMailText("+OK\r\n", mail->GetText(), mail->GetTopSize(lines));
    mail->Unload();
    KVL::GetLogger().Info("header of mail %s with %zu bytes retrieved", mail->GetUID().GetBuffer(), sent);
    LogRetrievalTraffic(static_cast<long long>(sent));
}
