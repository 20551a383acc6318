// VRFY: the address rules of RCPT TO, answered without touching the transaction.
#include "common/Address.h"
#include "common/Aliases.h"
#include "dranmoor/SMTPMailCommands.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

void CSMTPCommand_Verify::Execute() {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    if (!config.GetInt("Vrfy.Enable", "EnableVerify", 1)) {
        s.Reply("252 2.5.2 cannot verify address but will accept mails\r\n");
        return;
    }
    KVL::CString address;
    try {
        NormalizeAddress(m_strAddress, address);
    } catch (const KVL::COutOfMemoryException&) {
        s.Reply("452 4.3.1 requested action aborted: insufficient system storage\r\n");
        s.CountTempError();
        KVL::GetLogger().Error("not enough memory to filter plain mail address");
        return;
    }
    if (!IsValidAddress(address)) {
        s.Reply("553 5.1.3 requested action aborted: mailbox syntax incorrect\r\n");
        s.CountHardError();
        return;
    }
    bool local = IsLocalAddress(address);
    bool backup = !local && IsBackupDomain(address);
    if ((local && LeadsNowhere(ResolveRecipient(address))) || (backup && !IsBackupAlias(address))) {
        s.ReplyFormat("550 5.1.1 recipient <%s> not found\r\n", address.GetBuffer());
        s.CountHardError();
        KVL::GetLogger().Warning("recipient address <%s> not found", address.GetBuffer());
        return;
    }
    if (local || backup) {
        s.ReplyFormat("250 2.1.0 recipient <%s> ok\r\n", address.GetBuffer());
        return;
    }
    if (!HasRelayRights(s)) {
        RefuseRelaying(s, address);
        return;
    }
    if (config.GetInt("Rcpt.To.Resolve", 0) && RefuseUnresolvedDomain(s, address, true)) return;
    s.ReplyFormat("251 2.1.0 recipient <%s> not local, will forward\r\n", address.GetBuffer());
}
