// DATA: receives the mail into the session's buffer (a large one into a temporary file),
// checks its size and content, rewrites a few headers and stores one queue file per
// recipient before answering 250.
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/Address.h"
#include "common/Defaults.h"
#include "common/DnsLists.h"
#include "common/MailFilter.h"
#include "dranmoor/MailSpool.h"
#include "dranmoor/QueueFiles.h"
#include "dranmoor/RecipientChecks.h"
#include "dranmoor/SMTPMailCommands.h"
#include "dranmoor/SMTPMailText.h"
#include "dranmoor/SMTPService.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

constexpr const char* kSource = "SMTPCommand_Data";

// The most bytes of a mail worth storing for n recipients: past it the mail is refused
// anyway, so the rest is only read. 0: no limit.
std::int64_t StorageLimit(std::int64_t maxSize, std::int64_t maxSizeSum, int recipients) {
    std::int64_t limit = maxSize;
    if (maxSizeSum > 0 && recipients > 0) {
        std::int64_t share = maxSizeSum / recipients;
        if (share < 1) share = 1;  // 0 would mean no limit to the receiver
        if (limit == 0 || share < limit) limit = share;
    }
    return limit;
}

// The value of a header line "Name: value" as FindHeader returns it.
KVL::CString HeaderValue(const KVL::CString& line) {
    int colon = line.Find(':');
    if (colon < 0) return KVL::CString();
    KVL::CString value = line.Mid(static_cast<unsigned>(colon) + 1);
    value.Trim();
    return value;
}

// The configuration folder's "signature" file; empty when there is none.
KVL::CString SignaturePath() {
    const char* folder = std::getenv("MAILCONFIGDIR");
    if (folder == nullptr || *folder == 0) return KVL::CString();
    KVL::CString path = KVL::CFile::CombinePath("signature", folder);
    return KVL::CFile::Exists(path) ? path : KVL::CString();
}

// Appends the configuration folder's "signature" file to the body; a missing file is fine.
void AppendSignature(CMail& mail) {
    KVL::CString path = SignaturePath();
    if (path.IsEmpty()) return;
    try {
        KVL::CFile file;
        file.Open(path, KVL::CFile::typeBinary | KVL::CFile::modeRead | KVL::CFile::shareDenyNone);
        std::vector<std::uint8_t> bytes;
        char buffer[8192];
        for (int n; (n = file.Read(buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
        mail.AppendBody(bytes.data(), bytes.size());
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d", e.GetName(),
                               e.DescribeError().c_str(),
                               e.GetLibError(), e.GetFile(), e.GetLine(), kSource, __LINE__);
    } catch (const KVL::COutOfMemoryException& e) {
        char text[1024];
        e.Format(text, sizeof text);
        KVL::GetLogger().Error("%s", text);
    }
}

bool IsTextPlain(const CMail& mail) { return mail.m_strContentType.StartsWithNoCase("text/plain"); }

bool ConvertsFromQP(const CMail& mail) {
    return KVL::GetConfig().GetInt("ConvertFromQP", 1) &&
           mail.m_strContentTransferEncoding.CompareNoCase("quoted-printable") == 0 && IsTextPlain(mail);
}

// Whether CheckContent searches the body for filter signatures.
bool FiltersBody() { return KVL::GetConfig().GetInt("FilterContent", 1) && !GetMailFilter().IsEmpty(); }

}  // namespace

void CSMTPCommand_Data::Refuse(const char* reply, bool permanent) {
    m_pSession->Reply(reply);
    if (permanent) m_pSession->CountHardError();
    else m_pSession->CountTempError();
}

void CSMTPCommand_Data::Execute() {
    CSMTPSession& s = *m_pSession;
    int recipients = s.m_lstRcptTo.GetCount();
    if (recipients == 0) {
        Refuse("554 5.1.1 no recipients specified\r\n", true);
        return;
    }
    s.Reply("354 ready to receive data, end with <CR><LF>.<CR><LF>\r\n");
    ReceiveAndStore(recipients);
    // The reply to the final dot ends the transaction, whatever it said: the client may
    // start its next mail without RSET, and none of this one's sender and recipients may
    // pass to it.
    s.Reset();
}

void CSMTPCommand_Data::ReceiveAndStore(int recipients) {
    CSMTPSession& s = *m_pSession;
    const CSMTPSessionSettings& settings = s.GetSettings();
    CMailSpool spool(s.m_mailData);
    std::int64_t received = 0;
    std::int64_t limit = StorageLimit(settings.nMaxSize, settings.nMaxSizeSum, recipients);
    switch (s.GetSocket()->ReceiveMail(spool, limit, &received)) {
        case CServerSocket::EMailResult::Ok:
        case CServerSocket::EMailResult::TooLarge:
            break;
        case CServerSocket::EMailResult::BareLineEnd:
            // Where such data ends is unknown: whatever follows could be read as commands.
            Refuse("554 5.6.0 mail refused: bare CR or LF in mail data, lines must end with <CR><LF>\r\n", true);
            KVL::GetLogger().Error("receiving mail failed");
            s.EndSession();
            return;
        case CServerSocket::EMailResult::WriteFailed:
            Refuse("451 4.3.0 requested action aborted: local error in processing\r\n", false);
            KVL::GetLogger().Error("receiving mail failed");
            return;
        default:
            KVL::GetLogger().Error("receiving mail failed");
            s.EndSession();
            return;
    }
    // The larger of the announced and the received size counts, so neither can be
    // understated to pass a limit.
    std::int64_t size = received;
    if (s.m_nMailSize > size) size = s.m_nMailSize;
    if ((settings.nMaxSizeSum != 0 && size * recipients > settings.nMaxSizeSum) ||
        (settings.nMaxSize != 0 && size > settings.nMaxSize)) {
        Refuse("552 5.3.4 requested action aborted: exceeded storage allocation\r\n", true);
        KVL::GetLogger().Warning("mail action aborted: sum of mail sizes (%lld bytes) exceeds MaxSize or MaxCumuSize",
                                 static_cast<long long>(size));
        return;
    }
    if (spool.IsHeaderTooLarge()) {
        // Refused as it came in: not a byte past the limit was kept.
        RefuseHeaderBlock();
        return;
    }
    if (spool.HasNulByte()) {
        // Header values and lines are text: a NUL would cut what follows it.
        Refuse("554 5.6.0 mail refused: NUL byte in mail data\r\n", true);
        KVL::GetLogger().Warning("mail from %s [%s]:%d not accepted: NUL byte in mail data",
                                 s.GetClientHostName().GetBuffer(), s.GetClientAddress().GetBuffer(),
                                 s.GetClientPort());
        return;
    }
    CMail mail;
    // A mail received into a file has only its headers read; its body is written to every
    // copy from the file, changed on the way where it must be, and comes into memory only
    // for the content filter.
    bool loaded = spool.Load(mail);
    if (loaded && mail.IsBodyInFile() && FiltersBody()) loaded = mail.LoadBody();
    if (!loaded) {
        Refuse("552 5.3.4 requested action failed: internal error\r\n", true);
        KVL::GetLogger().Error("loading mail failed: internal error");
        return;
    }
    if (!CheckContent(mail)) return;
    if (!CheckRecipientLimits(static_cast<std::uint64_t>(size))) return;
    KVL::CString hop, list;
    if (CheckAllHops(mail, hop, list)) {
        bool block = KVL::GetConfig().GetInt("DnsBlAllHops.Block", "DnsBlAllHops", 0) != 0;
        if (!s.m_bAuthenticated && block) {
            KVL::CString reply;
            reply.Format("553 5.3.0 requested action failed: host [%s] blocked using %s\r\n", hop.GetBuffer(),
                         list.GetBuffer());
            Refuse(reply, true);
            KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not accepted: hop %s is listed in %s",
                                     s.GetClientHostName().GetBuffer(), s.GetClientAddress().GetBuffer(),
                                     s.GetClientPort(), hop.GetBuffer(), list.GetBuffer());
            return;
        }
        KVL::CString reason;
        reason.Format("%s lists %s", list.GetBuffer(), hop.GetBuffer());
        s.AddMailScore(reason);
    }
    PrepareMail(mail);
    int error = StoreCopies(mail, static_cast<std::uint64_t>(received));
    if (error == 0) {
        s.ReplyFormat("250 2.0.0 %lld bytes accepted and mail queued for delivery\r\n", static_cast<long long>(received));
    } else if (error == EFBIG) {
        // Within the limit as it came, but stored with the server's lines (and its fields
        // as written) past what the programs reading mail files take.
        RefuseHeaderBlock();
    } else {
        Refuse("452 4.3.1 requested action aborted: insufficient system storage\r\n", false);
        KVL::GetLogger().Error("writing mail failed: insufficient system storage");
    }
}

void CSMTPCommand_Data::RefuseHeaderBlock() {
    CSMTPSession& s = *m_pSession;
    KVL::CString reply;
    reply.Format("552 5.3.4 requested action aborted: header block larger than %zu bytes\r\n",
                 Defaults::kMaxHeaderBlock);
    Refuse(reply, true);
    KVL::GetLogger().Warning("mail from %s [%s]:%d not accepted: header block larger than %zu bytes",
                             s.GetClientHostName().GetBuffer(), s.GetClientAddress().GetBuffer(), s.GetClientPort(),
                             Defaults::kMaxHeaderBlock);
}

bool CSMTPCommand_Data::CheckContent(CMail& mail) {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString host = s.GetClientHostName();
    KVL::CString client = s.GetClientAddress();
    int port = s.GetClientPort();
    auto warn = [&](const char* what) {
        KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not accepted: %s", host.GetBuffer(), client.GetBuffer(),
                                 port, what);
    };
    if (config.GetInt("Header.XSpamFlag.Reject", 0) &&
        HeaderValue(mail.FindHeader("X-Spam-Flag")).CompareNoCase("yes") == 0) {
        Refuse("554 5.7.1 requested action failed: sending side has flagged message as spam\r\n", true);
        warn("sending side has flagged message as spam");
        return false;
    }
    if (config.GetInt("FilterContent", 1)) {
        KVL::CString entry;
        if (MatchMailFilter(mail.m_strSubject, entry) || MatchMailFilterInPart(mail, entry)) {
            Refuse("554 5.7.1 requested action failed: virus or spam signature\r\n", true);
            KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not accepted: virus or spam signature \"%s\"",
                                     host.GetBuffer(), client.GetBuffer(), port, entry.GetBuffer());
            return false;
        }
    }
    mail.m_strBcc.Empty();
    int maxHops = s.GetSettings().nMaxHops;
    if (maxHops != 0 && mail.m_lstReceived.GetCount() > maxHops) {
        Refuse("554 5.4.6 requested action failed: traveled over too many hops\r\n", true);
        warn("traveled over too many hops");
        return false;
    }
    if (config.GetInt("Header.MessageID.Require", 0) && mail.m_strMessageID.IsEmpty() &&
        !mail.m_lstReceived.IsEmpty()) {
        Refuse("554 5.4.6 requested action failed: missing message-id header\r\n", true);
        warn("missing message-id header");
        return false;
    }
    int minutes = 0;
    if (config.GetInt("Header.Date.Check", 0) &&
        !IsDateHeaderPlausible(mail.m_strDate, static_cast<std::int64_t>(std::time(nullptr)), &minutes)) {
        Refuse("554 5.4.6 requested action failed: date header differs to much\r\n", true);
        KVL::GetLogger().Warning("*SPAM* mail from %s [%s]:%d not accepted: date header differs by %d minutes",
                                 host.GetBuffer(), client.GetBuffer(), port, minutes);
        return false;
    }
    if (mail.m_strMessageID.IsEmpty() || config.GetInt("Header.MessageID.Generate", 0))
        mail.m_strMessageID = MakeMessageID(mail.m_date, s.GetServerName());
    return true;
}

// The size and quota of every local recipient again, now with the size the mail has.
bool CSMTPCommand_Data::CheckRecipientLimits(std::uint64_t size) {
    CSMTPSession& s = *m_pSession;
    for (KVL::CStringList::CIterator it(s.m_lstRcptTo); it.HasNext(); it.Advance()) {
        const KVL::CString& recipient = it.Current();
        if (!IsLocalAddress(recipient)) continue;
        if (!CheckMaxSize(recipient, size)) {
            Refuse("552 5.3.4 requested action aborted: exceeded storage allocation\r\n", true);
            KVL::GetLogger().Warning("mail action aborted: mail-size exceeds maximum mail-size for <%s>",
                                     recipient.GetBuffer());
            return false;
        }
        if (!CheckQuota(recipient, size)) {
            KVL::CString reply;
            reply.Format("452 4.2.2 requested action aborted: account <%s> is over quota\r\n", recipient.GetBuffer());
            Refuse(reply, false);
            KVL::GetLogger().Warning("mail action aborted: mail-size exceeds quota for <%s>", recipient.GetBuffer());
            return false;
        }
    }
    return true;
}

bool CSMTPCommand_Data::CheckAllHops(CMail& mail, KVL::CString& hop, KVL::CString& list) {
    CSMTPSession& s = *m_pSession;
    CSMTPService& service = s.GetSMTPService();
    KVL::CConfigFile& config = KVL::GetConfig();
    int all = config.GetInt("DnsBlAllHops", 0);
    bool checkDns = config.GetInt("DnsBlAllHops.Check", config.GetInt("DnsBlAllHops.Test", all)) != 0;
    KVL::CStringList hops(false);
    mail.GetHopAddresses(hops);
    return CheckHopAddresses(hops, service.m_aclTrusted, service.m_lstDnsRblConnect, service.m_aclDeny, checkDns, hop,
                             list);
}

void CSMTPCommand_Data::PrepareMail(CMail& mail) {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString masquerade = config.GetString("Mail.From.Masquerade", "");
    if (!masquerade.IsEmpty()) {
        // The null sender has no domain to replace: a bounce stays one, with its From, or
        // it would go on from "@domain", which no server takes and nobody is told of.
        if (!s.m_strMailFrom.IsEmpty()) {
            KVL::CString sender;
            ChangeAddressDomain(s.m_strMailFrom, masquerade, sender);
            s.m_strMailFrom = sender;
            mail.m_strFromAddress = sender;
            if (!mail.m_strDispositionNotificationTo.IsEmpty()) mail.m_strDispositionNotificationTo = sender;
        }
        if (!mail.m_strReturnReceiptTo.IsEmpty()) {
            KVL::CString receipt;
            ChangeAddressDomain(mail.m_strReturnReceiptTo, masquerade, receipt);
            mail.m_strReturnReceiptTo = receipt;
        }
    }
    mail.SetSender(s.m_strMailFrom);
    mail.m_strAuthenticatedAs = s.m_strAuthSender;
    // The forwarding sender is an envelope field the delivery agent sets itself; from a
    // client it would forge the sender of the traffic log.
    if (!s.m_bTrusted) mail.m_strResentFor.Empty();
    if (ConvertsFromQP(mail)) mail.ConvertTo8Bit();
    if (IsTextPlain(mail)) AppendSignature(mail);
    KVL::CStringList names(false);
    config.GetList("Data.Headers.Remove", names, "");
    for (KVL::CStringList::CIterator it(names); it.HasNext(); it.Advance()) mail.RemoveHeader(it.Current());
    if (!s.m_strMailScore.IsEmpty()) mail.AddHeaderLine(KVL::CString("X-Spam-Score: ") + s.m_strMailScore);
}

KVL::CString CSMTPCommand_Data::FormatReceived(const KVL::CTime& now, const KVL::CString& recipient) {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    CReceivedView view;
    view.strHelo = s.GetHeloForHeader();
    if (config.GetInt("Header.Received.Source", !config.GetInt("AnonymousHead", 0)))
        view.strSource = FormatReceivedSource(s.GetClientHostName(), s.GetClientAddress(),
                                              s.GetClientIP()->GetFamily() == AF_INET6,
                                              config.GetInt("Header.Received.Source.Resolve", 1) != 0);
    view.strServer = s.GetServerName();
    view.bExtended = s.m_bExtended;
    view.bSecured = s.IsSecured();
    view.bAuthenticated = s.m_bAuthenticated;
    if (view.bSecured) {
        view.strProtocol = s.GetSocket()->GetProtocolName();
        view.strCipher = s.GetSocket()->GetCipherName();
    }
    if (config.GetInt("Header.Received.Recipient", !config.GetInt("HideRecipientHead", 0))) view.strRecipient = recipient;
    view.time = now;
    return ::FormatReceived(view);
}

int CSMTPCommand_Data::StoreCopies(CMail& mail, std::uint64_t size) {
    CSMTPSession& s = *m_pSession;
    KVL::CConfigFile& config = KVL::GetConfig();
    bool quarantine = s.m_bQuarantine || s.m_bQuarantineMail;
    KVL::CString folder = quarantine ? config.GetPath("FilterDir", Defaults::kFilteredFolder)
                                     : config.GetPath("QueueDir", Defaults::kQueueFolder);
    bool deleteLast = config.GetInt("Header.Received.Last.Delete", 0) != 0;
    bool createReceived = config.GetInt("Header.Received.Create", 1) != 0;
    CQueueFiles files(folder, config.GetInt("ShortFileNames", 0) != 0);
    // Every copy is written and synced under a staging name first; only when all are on
    // disk do they get their queue names, and only then does the client hear 250.
    bool ok = true;
    int error = 0;
    // Envelope recipients the client wrote into the header are replaced by the session's:
    // dropped first, so that no copy carries them (a million would be copied per copy).
    mail.m_lstRecipients.RemoveAll();
    for (KVL::CStringList::CIterator it(s.m_lstRcptTo); it.HasNext(); it.Advance()) {
        const KVL::CString& recipient = it.Current();
        CMail copy(mail);
        copy.SetRecipients(recipient);
        if (deleteLast && !copy.m_lstReceived.IsEmpty()) copy.m_lstReceived.RemoveAt(0);
        if (createReceived) {
            KVL::CString first = copy.m_lstRecipients.IsEmpty() ? KVL::CString() : copy.m_lstRecipients.GetHead();
            copy.m_lstReceived.AddHead(FormatReceived(KVL::CTime(), first));
        }
        if (!files.Stage(copy)) {
            error = errno;
            ok = false;
            break;
        }
    }
    if (ok) ok = files.Commit();
    if (!ok) {
        files.Abort();
        if (error == EFBIG) return error;  // the reader's limit, logged by the writer
        for (KVL::CStringList::CIterator it(s.m_lstRcptTo); it.HasNext(); it.Advance())
            KVL::GetLogger().Error("couldn't write <%s> from <%s> to <%s>: insufficient system storage",
                                   mail.m_strMessageID.GetBuffer(), s.m_strMailFrom.GetBuffer(),
                                   it.Current().GetBuffer());
        return EIO;
    }
    CSMTPService& service = s.GetSMTPService();
    bool senderLocal = IsLocalAddress(s.m_strMailFrom);
    long long trafficSize = static_cast<long long>(size) + 5;
    KVL::CStringList::CIterator path(files.GetPaths());
    for (KVL::CStringList::CIterator it(s.m_lstRcptTo); it.HasNext() && path.HasNext(); it.Advance(), path.Advance()) {
        const KVL::CString& recipient = it.Current();
        service.AddQueueJob(path.Current());
        KVL::GetLogger().Info("added file \"%s\" to job queue", path.Current().GetBuffer());
        KVL::GetLogger().Notice("mail <%s> from <%s> to <%s> accepted, %llu bytes received",
                                mail.m_strMessageID.GetBuffer(), s.m_strMailFrom.GetBuffer(), recipient.GetBuffer(),
                                static_cast<unsigned long long>(size));
        if (s.GetSettings().bTrafficLogging && !s.m_bAuthenticated && IsLocalAddress(recipient))
            KVL::GetTrafficLogger().Info("Traffic: %c, %s, L, %s, %lld", senderLocal ? 'L' : 'R',
                                         s.m_strMailFrom.GetBuffer(), recipient.GetBuffer(), trafficSize);
    }
    if (s.GetSettings().bTrafficLogging && s.m_bAuthenticated)
        KVL::GetTrafficLogger().Info("Traffic: %c, %s, %c, x, %lld", senderLocal ? 'L' : 'R',
                                     s.m_strAuthUser.GetBuffer(), IsLocalAddress(s.m_strAuthUser) ? 'L' : 'R',
                                     trafficSize);
    ++s.m_nMailCount;
    return 0;
}
