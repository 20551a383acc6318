// RCPT TO: accepts one recipient of the open transaction: local mailboxes and aliases,
// SRS addresses this system made, addresses of backup domains, and forwarding for
// clients with relay rights; with the recipient limits, greylisting, size and quota.
#include "common/Address.h"
#include "common/Aliases.h"
#include "common/Srs.h"
#include "common/WrittenAddress.h"
#include "dranmoor/RecipientChecks.h"
#include "dranmoor/SMTPMailCommands.h"
#include "dranmoor/SMTPService.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

#include <cctype>
#include <ctime>
#include <string>

namespace {
constexpr int kDefaultRcptToMax = 100;
}  // namespace

bool NormalizeCommandAddress(CSMTPSession& s, const KVL::CString& given, KVL::CString& address, bool hardError) {
    try {
        NormalizeAddress(given, address);
        return true;
    } catch (const KVL::COutOfMemoryException&) {
        s.Reply("452 4.3.1 requested action aborted: insufficient system storage\r\n");
        if (hardError) s.CountHardError();
        else s.CountTempError();
        KVL::GetLogger().Error("not enough memory to filter plain mail address");
        return false;
    }
}

bool NamesNoAddress(const KVL::CString& text) {
    KVL::CString unused;
    return ReadWrittenAddress(std::string_view(text.GetBuffer(), text.GetLength()), AddressSource::recipient,
                              unused) == WrittenAddress::none;
}

bool RefuseArguments(CSMTPSession& s, const KVL::CString& refusal) {
    if (refusal.IsEmpty()) return false;
    s.Reply(refusal);
    s.CountHardError();
    return true;
}

bool TakeRecipientAddress(CSMTPSession& s, const KVL::CString& given, KVL::CString& address, bool hardError) {
    if (!NormalizeCommandAddress(s, given, address, hardError)) return false;
    // Text that names no single address is of bad syntax, not missing.
    if (address.IsEmpty() && NamesNoAddress(given)) {
        s.Reply("501 5.5.4 syntax error, no address given\r\n");
        s.CountHardError();
        return false;
    }
    if (!IsValidAddress(address)) {
        s.Reply("553 5.1.3 requested action aborted: mailbox syntax incorrect\r\n");
        s.CountHardError();
        return false;
    }
    return true;
}

bool LeadsNowhere(const KVL::CString& target) { return target.IsEmpty() || target.CompareNoCase("@bounce") == 0; }

bool HasRelayRights(const CSMTPSession& s) { return s.m_bRelay || s.m_bAuthenticated || s.m_bDomainAuth; }

// The configured reply for a forwarded recipient: its first "%s" stands for the
// recipient; the text is never used as a format, so other "%" signs stay as they are.
KVL::CString FormatNonLocalReply(const KVL::CString& pattern, const KVL::CString& recipient) {
    KVL::CString reply;
    int at = pattern.Find("%s");
    if (at < 0) reply = pattern;
    else reply = pattern.Left(static_cast<unsigned>(at)) + recipient + pattern.Mid(static_cast<unsigned>(at) + 2);
    reply += "\r\n";
    return reply;
}

// Refusals of a forwarded address whose domain has no mail hosts; the texts differ
// slightly between RCPT and VRFY. False when the domain may take mail.
bool RefuseUnresolvedDomain(CSMTPSession& s, const KVL::CString& address, bool verify) {
    CDomainCheck check;
    if (CheckAddressDomain(address, check)) return false;
    KVL::CString host = s.GetClientHostName();
    KVL::CString client = s.GetClientAddress();
    int port = s.GetClientPort();
    if (check.bNoMail) {
        s.ReplyFormat("556 5.1.10 domain of recipient address <%s> does not accept mail\r\n", address.GetBuffer());
        s.CountHardError();
        KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not allowed: domain of recipient address <%s> does not accept mail",
                                 host.GetBuffer(), client.GetBuffer(), port, address.GetBuffer());
        return true;
    }
    if (check.bTemporary) {
        s.ReplyFormat(verify ? "450 4.1.2 domain of recipient address <%s> does not resolve\r\n"
                             : "450 4.1.8 domain of recipient address <%s> does not resolve\r\n",
                      address.GetBuffer());
        if (verify) s.CountTempError();
        else s.CountHardError();
    } else {
        s.ReplyFormat(verify ? "550 5.1.2 domain of recipient address <%s> does not resolve\r\n"
                             : "550 5.1.8 domain of recipient address <%s> does not resolve\r\n",
                      address.GetBuffer());
        s.CountHardError();
    }
    KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not allowed: domain of recipient address <%s> does not resolve",
                             host.GetBuffer(), client.GetBuffer(), port, address.GetBuffer());
    return true;
}

// The refusal of an address for a client without relay rights.
void RefuseRelaying(CSMTPSession& s, const KVL::CString& address) {
    s.Reply("550 5.7.1 relaying not allowed\r\n");
    s.CountHardError();
    KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not allowed: relaying from <%s> to <%s> denied",
                             s.GetClientHostName().GetBuffer(), s.GetClientAddress().GetBuffer(), s.GetClientPort(),
                             s.m_strMailFrom.GetBuffer(), address.GetBuffer());
}

void CSMTPCommand_Recipient::Execute() {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    if (s.m_nState != ESMTPState::MailGiven) {
        s.Reply("503 5.5.4 bad sequence of commands\r\n");
        s.CountHardError();
        return;
    }
    if (RefuseArguments(s, m_strRefusal)) return;
    KVL::CString address;
    if (!TakeRecipientAddress(s, m_strAddress, address, true)) return;
    m_strAddress = address;
    bool vouched = s.m_bTrusted || s.m_bAuthenticated;
    if (!vouched && config.GetInt("Helo.Name.FQDN.Reject.Fake", 0) && s.m_strHelo == GetDomainPart(m_strAddress)) {
        s.Reply("550 5.7.0 requested action aborted: HELO NAME not allowed\r\n");
        s.CountHardError();
        return;
    }
    // Each recipient becomes a queue file of its own: without a limit one unknown client
    // could turn one mail into thousands of stored copies. 100 is the least RFC 5321
    // lets a server accept; 0 set in the configuration still means no limit.
    int limit = vouched ? config.GetInt("Rcpt.To.Max.Authed", "MaxRecipientsAuthed", 0)
                        : config.GetInt("Rcpt.To.Max", "MaxRecipients", kDefaultRcptToMax);
    if (limit != 0 && s.m_lstRcptTo.GetCount() >= limit) {
        s.Reply("452 4.5.3 requested mail action aborted: too many recipients\r\n");
        if (vouched) s.CountHardError();
        else s.CountTempError();
        return;
    }
    if (!s.m_bTrusted && config.GetInt("Greylisting", 0) && s.IsGreylistCandidate() &&
        !s.CheckGreylist(s.m_strMailFrom, m_strAddress)) {
        // The transaction keeps its sender: recipients that pass later get the mail from it.
        s.Reply("450 4.2.0 unknown host: you will be greylisted, please retry later\r\n");
        s.CountHardError();
        return;
    }
    if (IsLocalAddress(m_strAddress)) {
        // A return address this system made stands for the original sender; any other
        // local address must lead to an account or alias.
        AcceptSrs();
        return;
    }
    if (IsBackupDomain(m_strAddress)) {
        if (IsBackupAlias(m_strAddress)) {
            s.ReplyFormat("250 2.1.5 recipient <%s> ok\r\n", m_strAddress.GetBuffer());
            Add(m_strAddress);
        } else {
            RefuseUnknown();
        }
        return;
    }
    AcceptForwarding();
}

void CSMTPCommand_Recipient::RefuseUnknown() {
    CSMTPSession& s = *m_pSession;
    s.ReplyFormat("550 5.1.1 recipient <%s> not found\r\n", m_strAddress.GetBuffer());
    s.CountHardError();
    KVL::GetLogger().Warning("recipient address <%s> not found", m_strAddress.GetBuffer());
    ++s.m_nBadRcptCount;
}

void CSMTPCommand_Recipient::AcceptLocal() {
    CSMTPSession& s = *m_pSession;
    if (LeadsNowhere(ResolveRecipient(m_strAddress))) {
        RefuseUnknown();
        return;
    }
    std::uint64_t size = s.m_nMailSize > 0 ? static_cast<std::uint64_t>(s.m_nMailSize) : 0;
    if (!CheckMaxSize(m_strAddress, size)) {
        s.Reply("552 5.2.3 requested action aborted: exceeded storage allocation\r\n");
        s.CountHardError();
        KVL::GetLogger().Warning("mail action aborted: mail-size exceeds maximum mail-size for <%s>",
                                 m_strAddress.GetBuffer());
        return;
    }
    if (!CheckQuota(m_strAddress, size)) {
        s.ReplyFormat("452 4.2.2 requested action aborted: account <%s> is over quota\r\n", m_strAddress.GetBuffer());
        s.CountHardError();
        KVL::GetLogger().Warning("mail action aborted: mail-size exceeds quota for <%s>", m_strAddress.GetBuffer());
        return;
    }
    s.ReplyFormat("250 2.1.5 recipient <%s> ok\r\n", m_strAddress.GetBuffer());
    Add(m_strAddress);
}

void CSMTPCommand_Recipient::AcceptSrs() {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    const char* address = m_strAddress.GetBuffer();
    KVL::CString original;
    switch (CheckSrsRecipient(address, config.GetString("SRS.Domain", ""), config.GetString("SRS.Challenge", ""),
                              config.GetInt("SRS.DaySpan.Max", 7), static_cast<std::int64_t>(std::time(nullptr)),
                              original)) {
        case ESrsRecipient::Forged:
            s.ReplyFormat("550 5.1.1 SRS check of address <%s> failed, not produced by this system\r\n", address);
            s.CountHardError();
            KVL::GetLogger().Warning("SRS check of address <%s> failed, not produced by this system", address);
            return;
        case ESrsRecipient::TooOld:
            s.ReplyFormat("550 5.1.1 SRS check of address <%s> failed, timestamp is too old\r\n", address);
            s.CountHardError();
            KVL::GetLogger().Warning("SRS check of address <%s> failed, timestamp is too old", address);
            return;
        case ESrsRecipient::BadSyntax:
            KVL::GetLogger().Info("translating SRS address from <%s> to <%s>", address, original.GetBuffer());
            KVL::GetLogger().Warning("mailbox SRS-syntax incorrect");
            s.Reply("553 5.1.3 requested action aborted: mailbox SRS-syntax incorrect\r\n");
            s.CountHardError();
            return;
        case ESrsRecipient::Accepted:
            KVL::GetLogger().Info("translating SRS address from <%s> to <%s>", address, original.GetBuffer());
            s.ReplyFormat("250 2.1.5 recipient <%s> ok\r\n", address);
            Add(original);
            return;
        case ESrsRecipient::NotSrs:
            AcceptLocal();
            return;
    }
}

void CSMTPCommand_Recipient::AcceptForwarding() {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    if (!HasRelayRights(s)) {
        RefuseRelaying(s, m_strAddress);
        return;
    }
    if (config.GetInt("Rcpt.To.RequireLocalFromOrTo", 0) && !IsLocalAddress(s.m_strMailFrom)) {
        s.Reply("550 5.7.1 local sender or recipient required\r\n");
        s.CountHardError();
        KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not allowed: local sender <%s> or recipient <%s> required",
                                 s.GetClientHostName().GetBuffer(), s.GetClientAddress().GetBuffer(),
                                 s.GetClientPort(), s.m_strMailFrom.GetBuffer(), m_strAddress.GetBuffer());
        return;
    }
    if (config.GetInt("Rcpt.To.Resolve", 0) && RefuseUnresolvedDomain(s, m_strAddress, false)) return;
    KVL::CString pattern = config.GetString(
        "Rcpt.To.Reply.NonLocal", config.GetString("Alt251Reply", "251 2.1.5 recipient <%s> not local, will forward"));
    s.Reply(FormatNonLocalReply(pattern, m_strAddress));
    Add(m_strAddress);
}

// How a recipient compares with the transaction's others: local mailboxes are found
// without regard to case, so their addresses compare that way; others compare as given.
static std::string RecipientKey(const KVL::CString& recipient) {
    std::string key(recipient.GetBuffer(), recipient.GetLength());
    if (IsLocalAddress(recipient))
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

void CSMTPCommand_Recipient::Add(const KVL::CString& recipient) {
    CSMTPSession& s = *m_pSession;
    // A recipient named twice gets the mail once, not a second queue file.
    std::string key = RecipientKey(recipient);
    if (s.m_setRcptTo.count(key) != 0) return;
    try {
        s.m_lstRcptTo.AddTail(recipient);
        s.m_setRcptTo.insert(std::move(key));
    } catch (const KVL::COutOfMemoryException&) {
        s.Reply("452 4.3.1 requested action aborted: insufficient system storage\r\n");
        s.CountHardError();
        KVL::GetLogger().Error("not enough memory to add mail address to recipients");
    }
}
