// STLS: turns the connection into TLS before the login.
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Service.h"
#include "gusterly/POP3Session.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

void CPOP3Command_StartTLS::Execute() {
    // Checked before "ready": a certificate that no longer loads is no TLS to offer.
    KVL::CString certificate = m_session.GetPOP3Service().GetUsableCertificate();
    if (certificate.IsEmpty()) {
        m_session.Reply("-ERR TLS not available\r\n");
        return;
    }
    if (m_session.GetState() != EPOP3State::Authorization) {
        m_session.Reply("-ERR TLS not available after authorization\r\n");
        return;
    }
    if (m_session.IsUnderTLS()) {
        m_session.Reply("-ERR TLS already initiated\r\n");
        return;
    }
    m_session.Reply("+OK ready to start TLS\r\n");
    try {
        m_session.StartTLS(certificate);
    } catch (const KVL::CSecurityException& e) {
        m_session.LogSecurityFailure(e);
        KVL::GetLogger().Warning("TLS handshake with [%s]:%d failed", m_session.GetPeerAddressText().GetBuffer(),
                                 m_session.GetPeerPort());
        m_session.End();
        return;
    }
    // Nothing learnt from the client before the handshake carries over into it.
    m_session.SetUser(KVL::CString());
    KVL::GetLogger().Info("TLS handshake with [%s]:%d succeeded", m_session.GetPeerAddressText().GetBuffer(),
                          m_session.GetPeerPort());
}
