// HELO and EHLO: the client's name is checked against the name policy and remembered;
// EHLO lists the server's extensions.
#include "common/DnsLists.h"
#include "common/MailFilter.h"
#include "dranmoor/HeloName.h"
#include "dranmoor/SMTPCommands.h"
#include "dranmoor/SMTPService.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"

// Checks a HELO or EHLO name against up to three policies and, if it passes, greets the client.
// CheckHeloName tries the name blocklist, then the name validity check, then the right-hand-side
// DNS lists. On each hit the session is either quarantined and goes on, or gets a 550 reply and a
// hard error and is not greeted. Greet resets the session and runs the checks, and only then
// stores the name, the EHLO flag and the Greeted state. HELO answers with one 250 line; EHLO fills
// a CEhloOffer that BuildEhloReply turns into the multi-line extension list.
bool CSMTPCommand_Hello::CheckHeloName() {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString host = s.GetClientHostName();
    KVL::CString address = s.GetClientAddress();
    int port = s.GetClientPort();
    KVL::GetLogger().Info("%s-host %s [%s]:%d identified itself as %s", "SMTP", host.GetBuffer(), address.GetBuffer(),
                          port, m_strDomain.GetBuffer());
    // Trusted clients skip every check below, but their name is still logged above and stored by
    // Greet.
    if (s.m_bTrusted) return true;
    // -1 stands for no match, so the block below never runs when the filter is switched off.
    // Otherwise this is the index of the matching entry, used only to name it in the log.
    int blocked = config.GetInt("Helo.Name.Filter", 0) ? MatchBlocklist(m_strDomain) : -1;
    if (blocked >= 0) {
        KVL::CString entry;
        try {
            entry = GetBlocklist().GetAt(blocked);
        } catch (const KVL::CIndexOutOfBoundsException&) {
            // The list was reloaded in between; the name matched all the same.
        }
        // Quarantine lets the dialogue go on but marks the whole session, so DATA stores its mail
        // under FilterDir instead of QueueDir.
        if (config.GetInt("Quarantine", 0)) {
            KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d quarantined, %s matches blocklist-entry \"%s\"",
                                     host.GetBuffer(), address.GetBuffer(), port, "HELO", entry.GetBuffer());
            s.m_bQuarantine = true;
        } else {
            s.Reply("550 5.5.4 sorry, you have no access: HELO NAME explicitly blocked\r\n");
            KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d not allowed, %s matches blocklist-entry \"%s\"",
                                     host.GetBuffer(), address.GetBuffer(), port, "HELO", entry.GetBuffer());
            s.CountHardError();
            return false;
        }
    }
    if (config.GetInt("Helo.Name.Check", 0)) {
        CHeloClient client;
        client.strAddress = address;
        client.strHostName = host;
        client.bLoopback = s.IsClientLoopback();
        if (!IsValidHeloName(m_strDomain, client, config)) {
            if (config.GetInt("Quarantine", 0)) {
                KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d quarantined, said %s %s", host.GetBuffer(),
                                         address.GetBuffer(), port, "HELO", m_strDomain.GetBuffer());
                s.m_bQuarantine = true;
            } else {
                s.Reply("550 5.5.4 missing or invalid parameter\r\n");
                KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d not allowed, said %s %s", host.GetBuffer(),
                                         address.GetBuffer(), port, "HELO", m_strDomain.GetBuffer());
                s.CountHardError();
                return false;
            }
        }
    }
    if (!m_strDomain.IsEmpty() && !KVL::MatchWildcard(m_strDomain, "[*]")) {
        KVL::CString reason;
        // Non-zero means listed, and reason then holds the text that goes into the 550 reply.
        if (CheckRhsLists(m_strDomain, s.GetSMTPService().m_lstRhsRblTransact, reason) != 0) {
            if (config.GetInt("Quarantine.RhsRbl.Connect", "Quarantine", 0)) {
                KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d quarantined, said %s %s", host.GetBuffer(),
                                         address.GetBuffer(), port, "HELO", m_strDomain.GetBuffer());
                s.m_bQuarantine = true;
            } else {
                s.ReplyFormat("550 5.5.4 sorry, you have no access: %s\r\n", reason.GetBuffer());
                KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d not allowed, said %s %s", host.GetBuffer(),
                                         address.GetBuffer(), port, "HELO", m_strDomain.GetBuffer());
                s.CountHardError();
                return false;
            }
        }
    }
    return true;
}

bool CSMTPCommand_Hello::Greet(bool extended) {
    CSMTPSession& s = *m_pSession;
    // Reset runs before the checks, so a repeated HELO or EHLO drops any open transaction even
    // when its name is then refused.
    s.Reset();
    if (!CheckHeloName()) return false;
    s.m_strHelo = m_strDomain;
    s.m_bExtended = extended;
    s.m_nState = ESMTPState::Greeted;
    return true;
}

void CSMTPCommand_Hello::Execute() {
    if (!Greet(false)) return;
    CSMTPSession& s = *m_pSession;
    s.ReplyFormat("250 %s welcome %s [%s]\r\n", s.GetServerName().GetBuffer(), s.GetClientHostName().GetBuffer(),
                  s.GetClientAddress().GetBuffer());
}

// Every line but the last starts with "250-", and the last is "250 server ready". The AUTH line is
// always sent, bare when nothing is offered. For example, PLAIN and CRAM-MD5 give "250-AUTH
// CRAM-MD5 PLAIN", or "250-AUTH PLAIN" under external checking.
KVL::CString BuildEhloReply(const CEhloOffer& offer) {
    KVL::CString reply;
    reply.Format("250-%s\r\n250-8BITMIME\r\n250-AUTH", offer.strGreeting.GetBuffer());
    // Mechanisms in the server's order of preference, not the list's.
    static const struct {
        const char* name;
        bool needsPassword;  // needs the stored password: impossible with an external check
    } kMechanisms[] = {{"NTLM", true}, {"CRAM-SHA1", true}, {"CRAM-MD5", true}, {"LOGIN", false}, {"PLAIN", false}};
    for (const auto& m : kMechanisms) {
        if (m.needsPassword && offer.bAuthExternal) continue;
        if (offer.pMethods && offer.pMethods->Contains(KVL::CString(m.name))) {
            reply += ' ';
            reply += m.name;
        }
    }
    reply += "\r\n";
    // The extra "AUTH=LOGIN" line is added only when LOGIN is really offered, which a null method
    // list rules out.
    if (offer.bCompatibleOE4 && offer.pMethods && offer.pMethods->Contains(KVL::CString("LOGIN")))
        reply += "250-AUTH=LOGIN\r\n";
    reply += "250-EHLO\r\n250-ENHANCEDSTATUSCODES\r\n250-HELP\r\n";
    KVL::CString size;
    // 0 means no limit and gives a bare "250-SIZE"; a limit of 10485760 gives "250-SIZE 10485760".
    if (offer.nMaxSize != 0) size.Format("250-SIZE %d\r\n", offer.nMaxSize);
    else size = "250-SIZE\r\n";
    reply += size;
    if (offer.bStartTLS) reply += "250-STARTTLS\r\n";
    reply += "250-VRFY\r\n250 server ready\r\n";
    return reply;
}

void CSMTPCommand_HelloEx::Execute() {
    if (!Greet(true)) return;
    CSMTPSession& s = *m_pSession;
    CSMTPService& service = s.GetSMTPService();
    KVL::CConfigFile& config = KVL::GetConfig();
    CEhloOffer offer;
    offer.strGreeting.Format("%s welcome %s [%s]", s.GetServerName().GetBuffer(), s.GetClientHostName().GetBuffer(),
                             s.GetClientAddress().GetBuffer());
    // Where security is required, no mechanism before TLS: a client would send its
    // password in clear only to be refused.
    bool authInClear = s.GetSettings().bAuthRequireSecurity && !s.IsSecured();
    offer.pMethods = authInClear ? nullptr : &service.m_lstAuthMethods;
    offer.bAuthExternal = s.GetSettings().bAuthExternal;
    offer.bCompatibleOE4 = config.GetInt("Auth.Compatible.OE4", "OE4CompatAuth", 1) != 0;
    offer.nMaxSize = s.GetSettings().nMaxSize;
    // Not offered on the loopback interface, nor to a client whose handshakes kept failing.
    offer.bStartTLS = service.HasCertificate() && !s.IsSecured() && !s.IsLocalLoopback() &&
                      service.GetTlsFailures(s.GetClientAddress()) < CTlsFailures::kLimit;
    // The method list stays locked while BuildEhloReply reads it through pMethods and until the
    // reply is sent, because the lock lives to the end of the method.
    KVL::CAutoLock lock(service.m_lstAuthMethods);
    s.Reply(BuildEhloReply(offer));
}
