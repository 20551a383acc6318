// CAPA: the capability list, with the SASL mechanisms the service offers and STLS while
// it can still be used.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Service.h"
#include "gusterly/POP3Session.h"

void CPOP3Command_Capabilities::Execute() {
    CPOP3Service& service = m_session.GetPOP3Service();
    KVL::CString reply("+OK capability list follows\r\nRESP-CODES\r\nSASL");
    for (const char* mechanism : CPOP3Service::kMechanisms) {
        if (service.IsAuthMethodOffered(mechanism)) {
            reply += " ";
            reply += mechanism;
        }
    }
    reply += "\r\n";
    if (service.HasCertificate() && !m_session.IsUnderTLS() && m_session.GetState() == EPOP3State::Authorization)
        reply += "STLS\r\n";
    reply += "TOP\r\nUIDL\r\nUSER\r\nXAUTHLIST\r\nXSENDER\r\n.\r\n";
    m_session.Reply(reply);
}
