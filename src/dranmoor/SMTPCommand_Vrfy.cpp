// VRFY: the address rules of RCPT TO, answered without touching the transaction.
#include "common/Address.h"
#include "common/Aliases.h"
#include "dranmoor/SMTPMailCommands.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"

void CSMTPCommand_Verify::Execute() {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    // With VRFY turned off (the default is on), it answers 252 without reading the address and
    // counts no error.
    if (!config.GetInt("Vrfy.Enable", "EnableVerify", 1)) {
        s.Reply("252 2.5.2 cannot verify address but will accept mails\r\n");
        return;
    }
    KVL::CString address;
    // Passing false makes an out-of-memory failure count as a temporary error; bad syntax still
    // counts as a hard one.
    if (!TakeRecipientAddress(s, m_strAddress, address, false)) return;
    bool local = IsLocalAddress(address);
    // Only non-local addresses are tested against backup domains.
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
    // With Rcpt.To.Resolve set, an unresolvable domain gets VRFY's 4.1.2 or 5.1.2 replies; unlike
    // RCPT, nothing is added to the recipients.
    if (config.GetInt("Rcpt.To.Resolve", 0) && RefuseUnresolvedDomain(s, address, true)) return;
    s.ReplyFormat("251 2.1.0 recipient <%s> not local, will forward\r\n", address.GetBuffer());
}
