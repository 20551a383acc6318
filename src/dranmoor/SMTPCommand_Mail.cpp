// MAIL FROM: opens a transaction once the sender passed the syntax, size and sender
// policy checks; policy hits refuse, quarantine or score as configured.
#include <strings.h>

#include "common/Address.h"
#include "common/Aliases.h"
#include "common/DnsLists.h"
#include "common/MailFilter.h"
#include "common/Spf.h"
#include "common/Users.h"
#include "dranmoor/RecipientChecks.h"
#include "dranmoor/SMTPMailCommands.h"
#include "dranmoor/SMTPService.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"

// Handles MAIL FROM: a transaction opens only after a greeting, within the session's mail count
// and announced size, and once the sender policy checks pass. CheckSender runs the local sender
// rules for every client and stops there for trusted ones. For clients that neither authenticated
// nor relay, it adds SPF and DNS list checks, then the deny list, the address blocklist, sender
// domain resolution and limited providers. A policy hit either sets the per-mail quarantine flag,
// adds to the mail's score, or refuses through Refuse, which delays, replies and counts a hard
// error. Accept records the sender, the submitter identity and the size for DATA.
void CSMTPCommand_Mail::Refuse(const char* reply, const char* warning) {
    CSMTPSession& s = *m_pSession;
    // Every refusal made through here waits m_nErrorDelay first.
    CSMTPSession::Delay(m_nErrorDelay);
    s.Reply(reply);
    s.CountHardError();
    // A null warning sends the reply without a log line.
    if (warning) KVL::GetLogger().Warning("%s", warning);
}

void CSMTPCommand_Mail::Execute() {
    CSMTPSession& s = *m_pSession;
    // MAIL is rejected both before a greeting and after a sender is already given, because Accept
    // moves the state on to MailGiven.
    if (s.m_nState != ESMTPState::Greeted) {
        s.Reply("503 5.5.1 bad sequence of commands\r\n");
        s.CountHardError();
        return;
    }
    if (RefuseArguments(s, m_strRefusal)) return;
    int countMax = s.GetSettings().nMailCountMax;
    // StoreCopies counts each accepted mail, so with a maximum of 10 the eleventh MAIL of the
    // session is turned away; 0 disables the limit.
    if (countMax != 0 && s.m_nMailCount >= countMax) {
        s.Reply("451 4.1.8 requested action aborted: too many mails\r\n");
        s.CountHardError();
        return;
    }
    // The quarantine flag and the score start afresh for each mail, from the score the connection
    // earned, so hits on an earlier mail do not carry over.
    s.m_bQuarantineMail = false;
    s.m_strMailScore = s.m_strScore;

    KVL::CString address;
    if (!NormalizeCommandAddress(s, m_strAddress, address, false)) return;
    // Only an empty path is the null sender: text naming no single address is refused.
    if ((!address.IsEmpty() || !NamesNoAddress(m_strAddress)) && !IsValidAddress(address)) {
        s.Reply("553 5.1.7 requested action aborted: mailbox syntax incorrect\r\n");
        s.CountHardError();
        if (s.GetSettings().nDebugLogging >= 2)
            KVL::GetLogger().Log(7, "mailbox syntax incorrect: \"%s\"", m_strAddress.GetBuffer());
        return;
    }
    m_strAddress = address;
    // A size the client cannot mean counts as none: DATA measures the mail itself.
    if (m_nSize < 0) m_nSize = 0;
    int maxSize = s.GetSettings().nMaxSize;
    // An absent SIZE stays 0 and never exceeds the limit. With a limit of 1000000, SIZE=2000000 is
    // refused here, before any data is sent.
    if (maxSize != 0 && m_nSize > maxSize) {
        s.Reply("552 5.2.3 requested action aborted: exceeded storage allocation\r\n");
        s.CountHardError();
        KVL::GetLogger().Warning("mail action aborted: mail size (%d bytes) exceeds maximum mail-size", m_nSize);
        return;
    }
    if (!CheckSender()) return;
    Accept();
}

bool CSMTPCommand_Mail::CheckSender() {
    CSMTPSession& s = *m_pSession;
    // The local sender rules apply even to trusted clients; only the authentication rule inside
    // them exempts trusted clients.
    if (!CheckLocalSender()) return false;
    if (s.m_bTrusted) return true;
    bool unknownClient = !s.m_bAuthenticated && !s.m_bRelay;
    if (unknownClient) {
        if (!CheckSpf()) return false;
        bool refused = false;
        // True means a DNS or RHS list hit was quarantined or scored, which accepts the sender at
        // once and skips every check below. False with refused set means a reply has already gone
        // out. A plain false, for no hit or an RHS allow-list hit, goes on to the checks below.
        if (CheckLists(&refused)) return true;
        if (refused) return false;
    }
    KVL::CConfigFile& config = KVL::GetConfig();
    bool quarantine = config.GetInt("Quarantine", 0) != 0;
    KVL::CString host = s.GetClientHostName();
    KVL::CString client = s.GetClientAddress();
    int port = s.GetClientPort();
    KVL::CString warning;
    // Authenticated clients are exempt from the DenyTransact addresses.
    if (!s.m_bAuthenticated && s.GetSMTPService().m_aclDenyTransact.Contains(*s.GetClientIP())) {
        if (quarantine) {
            KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d quarantined: see DenyTransact-file",
                                     host.GetBuffer(), client.GetBuffer(), port);
            s.m_bQuarantineMail = true;
            // Quarantine accepts the sender and skips the remaining checks, as in each case below.
            return true;
        }
        warning.Format("*SPAM* connection from %s [%s]:%d not allowed: see DenyTransact-file", host.GetBuffer(),
                       client.GetBuffer(), port);
        Refuse("554 5.3.0 sorry, you have no access: IP address or range explicity denied\r\n", warning);
        return false;
    }
    if (MatchBlocklist(m_strAddress) >= 0) {
        if (quarantine) {
            KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d quarantined: sender address <%s> is in blocklist-file",
                                     host.GetBuffer(), client.GetBuffer(), port, m_strAddress.GetBuffer());
            s.m_bQuarantineMail = true;
            return true;
        }
        KVL::CString reply;
        reply.Format("554 5.3.0 sender address <%s> is blocked\r\n", m_strAddress.GetBuffer());
        warning.Format("*SPAM* mail from %s [%s]:%d not allowed: sender address <%s> is in blocklist-file",
                       host.GetBuffer(), client.GetBuffer(), port, m_strAddress.GetBuffer());
        Refuse(reply, warning);
        return false;
    }
    // CheckSenderDomain sends its own reply when it fails.
    if (!CheckSenderDomain()) return false;
    KVL::CStringList providers(false);
    config.GetList("LimitedProviders", providers, "");
    KVL::CString provider;
    // A hit fills provider with the name that the reply asks the client to send through.
    if (CheckLimitedProviders(m_strAddress, host, providers, provider)) {
        if (quarantine) {
            KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d quarantined: sender address <%s> not via %s",
                                     host.GetBuffer(), client.GetBuffer(), port, m_strAddress.GetBuffer(),
                                     provider.GetBuffer());
            s.m_bQuarantineMail = true;
            return true;
        }
        KVL::CString reply;
        reply.Format("554 5.3.0 please send your mail via %s mailservers\r\n", provider.GetBuffer());
        warning.Format("*SPAM* mail from %s [%s]:%d not allowed: sender address <%s> not via %s", host.GetBuffer(),
                       client.GetBuffer(), port, m_strAddress.GetBuffer(), provider.GetBuffer());
        Refuse(reply, warning);
        return false;
    }
    return true;
}

// The rules for senders of local domains: they must exist, and may have to authenticate
// as the account they belong to.
bool CSMTPCommand_Mail::CheckLocalSender() {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    bool local = IsLocalAddress(m_strAddress);
    KVL::CString reply, warning;
    // A local sender address that resolves to no destination is refused, but only when
    // Mail.From.Local.Check is set.
    if (config.GetInt("Mail.From.Local.Check", 0) && local && LeadsNowhere(ResolveRecipient(m_strAddress))) {
        reply.Format("550 5.1.8 sender <%s> is not valid\r\n", m_strAddress.GetBuffer());
        warning.Format("*SPAM* mail from %s [%s]:%d not accepted: sender <%s> is not valid",
                       s.GetClientHostName().GetBuffer(), s.GetClientAddress().GetBuffer(), s.GetClientPort(),
                       m_strAddress.GetBuffer());
        Refuse(reply, warning);
        return false;
    }
    bool localAuth = config.GetInt("Mail.From.Local.Auth", 0) != 0;
    if (!localAuth) return true;
    // Without authentication, relay permission or trust, a client may not use a local sender
    // address at all.
    if (!s.m_bAuthenticated && !s.m_bRelay && !s.m_bTrusted && local) {
        reply.Format("550 5.1.0 sender <%s> is not allowed, please authenticate first\r\n", m_strAddress.GetBuffer());
        warning.Format("*SPAM* mail from %s [%s]:%d not accepted: sender <%s> is not allowed, please authenticate first",
                       s.GetClientHostName().GetBuffer(), s.GetClientAddress().GetBuffer(), s.GetClientPort(),
                       m_strAddress.GetBuffer());
        Refuse(reply, warning);
        return false;
    }
    if (s.m_bAuthenticated) {
        // An authenticated client may only use the addresses of its own account.
        bool own = false;
        // An address that leads nowhere is never the client's own. Otherwise an alias counts if
        // its target names the logged-in account, ignoring case, or if both the target and the
        // account name are empty. Failing that, the local part must be an existing account of the
        // same name, for example "Sales@..." for account "sales".
        if (!LeadsNowhere(ResolveRecipient(m_strAddress))) {
            KVL::CString target;
            if (GetAlias(m_strAddress, target))
                own = target.IsEmpty() ? s.m_strAuthUser.IsEmpty() : target.CompareNoCase(s.m_strAuthUser) == 0;
            if (!own) {
                KVL::CString name = GetLocalPart(m_strAddress);
                own = GetUsers().IsAccount(name) && name.CompareNoCase(s.m_strAuthUser) == 0;
            }
        }
        if (!own) {
            // Unlike Refuse, this reply has no error delay and no log line.
            s.ReplyFormat("550 5.1.0 sender <%s> is not valid for your account\r\n", m_strAddress.GetBuffer());
            s.CountHardError();
            return false;
        }
    }
    return true;
}

bool CSMTPCommand_Mail::CheckSpf() {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    // With SPF checking off, which is the default, the sender passes.
    if (!config.GetInt("Mail.From.SPF", 0)) return true;
    int result = Address::SPF::CheckSender(m_strAddress, s.m_strHelo, s.GetClientIP());
    KVL::CString host = s.GetClientHostName();
    if (s.GetSettings().nDebugLogging > 1)
        KVL::GetLogger().Info("Address::SPF::CheckHost( \"%s\", \"%s\" ) = %d", m_strAddress.GetBuffer(),
                              host.GetBuffer(), result);
    // The two flags come from Mail.From.SPF.Accept.SoftFail and Mail.From.SPF.Accept.Neutral, both
    // on by default; any result that IsViolation does not flag passes.
    if (!Address::SPF::IsViolation(result, config.GetInt("Mail.From.SPF.Accept.SoftFail", 1) != 0,
                                   config.GetInt("Mail.From.SPF.Accept.Neutral", 1) != 0))
        return true;
    KVL::CString client = s.GetClientAddress();
    int port = s.GetClientPort();
    // As in the list checks, quarantine takes precedence over scoring, and scoring over refusal.
    if (config.GetInt("Quarantine", 0)) {
        KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d quarantined: violating SPF-record of sender <%s>",
                                 host.GetBuffer(), client.GetBuffer(), port, m_strAddress.GetBuffer());
        s.m_bQuarantineMail = true;
        return true;
    }
    // A scored mail goes on, and DATA adds the collected score as an X-Spam-Score header.
    if (config.GetInt("Score.SPF", "Score", 0)) {
        s.AddMailScore("SPF violation");
        return true;
    }
    KVL::CString reply, warning;
    reply.Format("553 5.3.0 sorry, you are not allowed to send as <%s> from %s\r\n", m_strAddress.GetBuffer(),
                 client.GetBuffer());
    warning.Format("*SPAM* mail from %s [%s]:%d not allowed: violating SPF-record of sender <%s>", host.GetBuffer(),
                   client.GetBuffer(), port, m_strAddress.GetBuffer());
    Refuse(reply, warning);
    return false;
}

bool CSMTPCommand_Mail::CheckLists(bool* pRefused) {
    CSMTPSession& s = *m_pSession;
    CSMTPService& service = s.GetSMTPService();
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::IIPAddress& address = *s.GetClientIP();
    KVL::CString reason;
    // A hit on a DNS allow-list skips only the DNS blocklists; the RHS lists are still checked.
    if (CheckDnsLists(address, service.m_lstDnsRwlTransact, reason, 1) == 0) {
        reason.Empty();
        int limit = config.GetInt("DnsRbl.Transact.HitLimit", 1);
        if (CheckDnsLists(address, service.m_lstDnsRblTransact, reason, limit) != 0) {
            KVL::CString host = s.GetClientHostName();
            KVL::CString client = s.GetClientAddress();
            int port = s.GetClientPort();
            if (config.GetInt("Quarantine.DnsRbl.Transact", "Quarantine", 0)) {
                KVL::GetLogger().Warning("*SPAM* unauthed mail from %s [%s]:%d quarantined: %s", host.GetBuffer(),
                                         client.GetBuffer(), port, reason.GetBuffer());
                s.m_bQuarantineMail = true;
                return true;
            }
            if (config.GetInt("Score.DnsRbl.Transact", "Score", 0)) {
                s.AddMailScore(reason);
                return true;
            }
            KVL::CString reply, warning;
            reply.Format("553 5.3.0 sorry, you have no access: %s\r\n", reason.GetBuffer());
            warning.Format("*SPAM* unauthed mail from %s [%s]:%d not allowed: %s", host.GetBuffer(),
                           client.GetBuffer(), port, reason.GetBuffer());
            Refuse(reply, warning);
            *pRefused = true;
            return false;
        }
    }
    return CheckDomainLists(pRefused);
}

bool CSMTPCommand_Mail::CheckDomainLists(bool* pRefused) {
    CSMTPSession& s = *m_pSession;
    CSMTPService& service = s.GetSMTPService();
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString host = s.GetClientHostName();
    // An address without a name has nothing to look up.
    bool named = !host.IsEmpty() && !KVL::MatchWildcard(host, "[*]");
    KVL::CString domain = GetDomainPart(m_strAddress);
    KVL::CString reason;
    // An allow-list hit for the host name or the sender domain returns a plain false. It skips
    // only the RHS blocklists, so CheckSender's further checks still run.
    if ((named && CheckRhsLists(host, service.m_lstRhsRwlTransact, reason)) ||
        (!domain.IsEmpty() && CheckRhsLists(domain, service.m_lstRhsRwlTransact, reason)))
        return false;
    reason.Empty();
    // The host name, the sender domain and the HELO name are tried in that order, and the first
    // hit supplies reason. An address literal given as HELO is skipped, like an unnamed host.
    bool listed = (named && CheckRhsLists(host, service.m_lstRhsRblTransact, reason)) ||
                  (!domain.IsEmpty() && CheckRhsLists(domain, service.m_lstRhsRblTransact, reason)) ||
                  (!s.m_strHelo.IsEmpty() && !KVL::MatchWildcard(s.m_strHelo, "[*]") &&
                   CheckRhsLists(s.m_strHelo, service.m_lstRhsRblTransact, reason));
    if (!listed) return false;
    KVL::CString client = s.GetClientAddress();
    int port = s.GetClientPort();
    if (config.GetInt("Quarantine.RhsRbl.Transact", "Quarantine", 0)) {
        KVL::GetLogger().Warning("*SPAM* unauthed mail from %s [%s]:%d quarantined: %s", m_strAddress.GetBuffer(),
                                 client.GetBuffer(), port, reason.GetBuffer());
        s.m_bQuarantineMail = true;
        return true;
    }
    if (config.GetInt("Score.RhsRbl.Transact", "Score", 0)) {
        s.AddMailScore(reason);
        return true;
    }
    KVL::CString reply, warning;
    reply.Format("553 5.3.0 sorry, you have no access: %s\r\n", reason.GetBuffer());
    warning.Format("*SPAM* unauthed mail from %s [%s]:%d not allowed: %s", m_strAddress.GetBuffer(),
                   client.GetBuffer(), port, reason.GetBuffer());
    Refuse(reply, warning);
    *pRefused = true;
    return false;
}

bool CSMTPCommand_Mail::CheckSenderDomain() {
    CSMTPSession& s = *m_pSession;
    // The null sender always passes, as does every sender when the check is disabled.
    if (m_strAddress.IsEmpty() || !KVL::GetConfig().GetInt("Mail.From.Resolve", 0)) return true;
    CDomainCheck check;
    if (CheckAddressDomain(m_strAddress, check)) return true;
    KVL::CString host = s.GetClientHostName();
    KVL::CString client = s.GetClientAddress();
    int port = s.GetClientPort();
    const char* sender = m_strAddress.GetBuffer();
    // One delay covers all three replies below.
    CSMTPSession::Delay(m_nErrorDelay);
    // A domain that says it takes no mail is refused permanently. A temporary lookup failure gets
    // 451 and counts as a temporary error, and any other failure gets 554.
    if (check.bNoMail) {
        s.ReplyFormat("550 5.7.27 domain of sender address <%s> does not accept mail\r\n", sender);
        s.CountHardError();
        KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not allowed: domain of sender address <%s> does not accept mail",
                                 host.GetBuffer(), client.GetBuffer(), port, sender);
    } else if (check.bTemporary) {
        s.ReplyFormat("451 4.1.8 domain of sender address <%s> does not resolve\r\n", sender);
        s.CountTempError();
        KVL::GetLogger().Warning("mail from %s [%s]:%d not allowed: domain of sender address <%s> failed to resolve temporarily",
                                 host.GetBuffer(), client.GetBuffer(), port, sender);
    } else {
        s.ReplyFormat("554 5.1.8 domain of sender address <%s> does not resolve\r\n", sender);
        s.CountHardError();
        KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not allowed: domain of sender address <%s> does not resolve",
                                 host.GetBuffer(), client.GetBuffer(), port, sender);
    }
    return false;
}

void CSMTPCommand_Mail::Accept() {
    CSMTPSession& s = *m_pSession;
    // Accept is reached only when every check has passed, or has let the mail through under
    // quarantine or a score.
    s.m_strMailFrom = m_strAddress;
    s.ReplyFormat("250 2.1.0 sender <%s> ok\r\n", m_strAddress.GetBuffer());
    // Only an authenticated client may name the identity a mail was submitted by, and only
    // as printable text; anything else counts as "<>" (not vouched for).
    s.m_strAuthSender.Empty();
    if (s.m_bAuthenticated) {
        KVL::CString decoded;
        // A value that does not decode becomes "<>", an empty one becomes the sender address
        // itself, and anything else becomes the decoded text. Unauthenticated clients keep it
        // empty, and PrepareMail copies it into the stored mail.
        if (!DecodeXText(m_strAuth, decoded)) s.m_strAuthSender = "<>";
        else if (decoded.IsEmpty()) s.m_strAuthSender = m_strAddress;
        else s.m_strAuthSender = decoded;
    }
    // With AcceptDomainAuth off, m_bDomainAuth is left as it was.
    if (KVL::GetConfig().GetInt("AcceptDomainAuth", 0)) s.m_bDomainAuth = IsLocalAddress(m_strAddress);
    // DATA checks the larger of this announced size and the bytes it actually receives against its
    // limits.
    s.m_nMailSize = m_nSize;
    // Any further MAIL now gets 503 until the state returns to Greeted.
    s.m_nState = ESMTPState::MailGiven;
}
