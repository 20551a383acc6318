// STARTTLS: turns the connection into TLS before the login.
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Service.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

void CIMAP4Command_StartTLS::Execute() {
    // Checked before "ready": a certificate that no longer loads is no TLS to offer.
    KVL::CString certificate = m_session.GetIMAP4Service().GetUsableCertificate();
    if (certificate.IsEmpty()) {
        Reply("BAD TLS not available");
        return;
    }
    // TLS is offered only before login; after any successful authentication the command is
    // refused.
    if (m_session.GetState() != EIMAP4State::NotAuthenticated) {
        Reply("BAD TLS not available after authorization");
        return;
    }
    if (m_session.IsUnderTLS()) {
        Reply("BAD TLS already available");
        return;
    }
    // The OK goes out in clear text before the handshake, because the client begins its TLS hello
    // only after reading it.
    Reply("OK ready to start TLS");
    try {
        m_session.StartTLS(certificate);
    } catch (const KVL::CSecurityException& e) {
        m_session.LogSecurityFailure(e);
        KVL::GetLogger().Warning("TLS handshake with [%s]:%d failed", m_session.GetPeerAddressText().GetBuffer(),
                                 m_session.GetPeerPort());
        m_session.End();
        return;
    }
    KVL::GetLogger().Notice("TLS handshake with [%s]:%d succeeded", m_session.GetPeerAddressText().GetBuffer(),
                            m_session.GetPeerPort());
}
