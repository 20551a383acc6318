// A session's anti-abuse steps: the DNS and right-hand-side block lists at admission, and
// greylisting (the test RCPT asks, and what a session records when it ends).
#include "common/DnsLists.h"
#include "common/Greylist.h"
#include "dranmoor/SMTPService.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

bool CSMTPSession::ApplyConnectionListing(const KVL::CString& reason, const char* quarantineKey, const char* scoreKey) {
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString host = GetClientHostName();
    KVL::CString address = GetClientAddress();
    int port = GetClientPort();
    // ChooseListAction decides from the two flags; each key falls back to the general Quarantine
    // or Score key. Both quarantine and score admit the client and return true.
    switch (ChooseListAction(config.GetInt(quarantineKey, "Quarantine", 0) != 0, config.GetInt(scoreKey, "Score", 0) != 0)) {
    case EListAction::Quarantine:
        KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d quarantined: %s", host.GetBuffer(),
                                 address.GetBuffer(), port, reason.GetBuffer());
        m_bQuarantine = true;
        return true;
    case EListAction::Score:
        // The reason is appended to m_strScore in folded-header form, joining any earlier reasons.
        AddScore(reason);
        KVL::GetLogger().Warning("*SPAM* mails from %s [%s]:%d tagged: %s", host.GetBuffer(), address.GetBuffer(), port,
                                 reason.GetBuffer());
        return true;
    case EListAction::Reject:
        // Reject leaves the switch and falls through to the refusal below.
        break;
    }
    KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d not allowed: %s", host.GetBuffer(), address.GetBuffer(),
                             port, reason.GetBuffer());
    KVL::CString reply;
    // The listing reason is sent to the client as part of the 553 text.
    reply.Format("553 5.3.0 sorry, you have no access: %s\r\n", reason.GetBuffer());
    RefuseConnection(reply);
    return false;
}

bool CSMTPSession::CheckConnectionLists() {
    CSMTPService& service = GetSMTPService();
    KVL::CString reason;
    // The hit limit defaults to 1. A non-zero result from CheckDnsLists, with reason filled in,
    // triggers the listing action.
    int limit = KVL::GetConfig().GetInt("DnsRbl.Connect.HitLimit", 1);
    // The DNS lists are asked first; a listing there decides the outcome without asking the
    // right-hand-side lists.
    if (CheckDnsLists(*m_peerEndPoint.m_pAddress, service.m_lstDnsRblConnect, reason, limit) != 0)
        return ApplyConnectionListing(reason, "Quarantine.DnsRbl.Connect", "Score.DnsRbl.Connect");
    // A client without a name (its host name is the bracketed address) has nothing to ask.
    KVL::CString host = GetClientHostName();
    if (KVL::MatchWildcard(host, "[*]")) return true;
    // The right-hand-side lists are asked by host name only.
    if (CheckRhsLists(host, service.m_lstRhsRblConnect, reason) != 0)
        return ApplyConnectionListing(reason, "Quarantine.RhsRbl.Connect", "Score.RhsRbl.Connect");
    return true;
}

bool CSMTPSession::CheckGreylist(const char* sender, const char* recipient) {
    // The time passed in is m_timeStart, the session's start, not the moment of RCPT. Settings are
    // read fresh from the configuration on every call, and refusals accumulate in
    // m_greylistRefusals.
    return GetSMTPService().m_greylist.Check(GetClientAddress(), sender, recipient, m_timeStart,
                                            CGreylistSettings::FromConfig(), m_greylistRefusals);
}

void CSMTPSession::RecordGreylist() {
    // When no combination was refused there is nothing to write, and the table is not touched.
    if (m_greylistRefusals.IsEmpty()) return;
    GetSMTPService().m_greylist.Record(GetClientAddress(), m_greylistRefusals, m_timeStart,
                                       CGreylistSettings::FromConfig());
}

void CSMTPSession::RecordGreylistAtEnd() noexcept {
    try {
        KVL::CConfigFile& config = KVL::GetConfig();
        // Candidate status is tested at the end of the session, so a client that authenticated at
        // any point records nothing.
        if (config.GetInt("Greylisting", 0) && !config.GetInt("Greylisting.Strict", 0) && IsGreylistCandidate())
            RecordGreylist();
    } catch (const KVL::CException& e) {
        char text[1024];
        e.Format(text, sizeof text);
        KVL::GetLogger().Error("%s", text);
    }
}
