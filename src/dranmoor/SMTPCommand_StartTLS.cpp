// STARTTLS: the connection becomes a TLS connection and the session starts over.
#include "dranmoor/SMTPCommands.h"
#include "dranmoor/SMTPService.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"
#include "kvl/SecurityStatus.h"

void CSMTPCommand_StartTLS::Execute() {
    CSMTPSession& s = *m_pSession;
    // Checked before "ready": a certificate that no longer loads is no TLS to offer.
    KVL::CString certificate = s.GetSMTPService().GetUsableCertificate();
    if (certificate.IsEmpty()) {
        s.Reply("454 4.3.3 TLS not available\r\n");
        s.CountTempError();
        return;
    }
    if (s.IsSecured()) {
        s.Reply("454 4.3.0 TLS already initiated\r\n");
        s.CountTempError();
        return;
    }
    s.Reply("220 2.5.0 ready to start TLS\r\n");
    KVL::CString address = s.GetClientAddress();
    int port = s.GetClientPort();
    try {
        // Bytes the client sent in clear behind the command are dropped before the handshake.
        s.GetSocket()->StartTLS(certificate);
    } catch (const KVL::CSecurityException& e) {
        KVL::GetLogger().Error("security exception at %s line %d while talking to %s [%s]:%d: %s", e.GetFile(),
                               e.GetLine(), s.GetClientHostName().GetBuffer(), address.GetBuffer(), port,
                               KVL::GetSecurityStatusText(e.GetStatus()));
        if (e.GetStatus() == KVL::SEC_E_INVALID_TOKEN) s.GetSMTPService().CountTlsFailure(address);
        KVL::GetLogger().Warning("TLS handshake with [%s]:%d failed", address.GetBuffer(), port);
        s.EndSession();
        return;
    }
    KVL::GetLogger().Info("TLS handshake with [%s]:%d succeeded", address.GetBuffer(), port);
    s.ForgetAfterTLS();
}
