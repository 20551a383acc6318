// DELE: marks a mail; only QUIT removes it.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"
#include "kvl/CLogger.h"

// Only sets the mark; QUIT removes marked mails. A missing or non-numeric argument reads as 0 and
// is rejected here.
void CPOP3Command_Delete::Execute() {
    int number = m_args.GetNumber(0);
    if (number < 1) {
        m_session.Reply("-ERR invalid or missing parameter for DELE command\r\n");
        return;
    }
    CPOP3Mail* mail = GetUndeletedMail(number);
    // GetUndeletedMail has already sent the -ERR for a missing or marked mail.
    if (mail == nullptr) return;
    mail->SetDeleted(true);
    m_session.ReplyFormat("+OK mail %d marked for deletion\r\n", number);
    KVL::GetLogger().Info("mail %s marked for deletion", mail->GetUID().GetBuffer());
}
