// XSENDER: the X-Authenticated-As value of one mail.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"

void CPOP3Command_XSender::Execute() {
    int number = m_args.GetNumber(0);
    // A missing or non-numeric argument reads as 0 and is rejected here.
    if (number < 1) {
        m_session.Reply("-ERR invalid or missing parameter for XSENDER command\r\n");
        return;
    }
    CPOP3Mail* mail = GetUndeletedMail(number);
    if (mail == nullptr) return;
    // A header that cannot be read gives an empty value, so the reply is then just "+OK ".
    KVL::CString sender = mail->ReadAuthenticatedAs(m_session.GetAccount().GetFolderHandle());
    m_session.ReplyFormat("+OK %s\r\n", sender.GetBuffer());
}
