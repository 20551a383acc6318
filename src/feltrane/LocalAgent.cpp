// The local agent: queue scan, delivery of one queue file, intercept copies.
#include "LocalAgent.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "DeliveryPrograms.h"
#include "Version.h"
#include "common/AccountMailbox.h"
#include "common/Address.h"
#include "common/Aliases.h"
#include "common/Defaults.h"
#include "common/Dmarc.h"
#include "common/ExceptionLog.h"
#include "common/MailFilter.h"
#include "common/MailHlpr.h"
#include "common/Srs.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"
#include "kvl/CService.h"

namespace {

const char* const kSource = "LocalAgent";

KVL::CConfigFile& Config() { return KVL::GetConfig(); }

KVL::CString ConfigPath(const char* key, const char* def) { return Config().GetPath(key, def); }

// Scripts.Execution.Parallel (older: AsyncScripts): non-zero starts programs without
// waiting for them.
bool IsAsyncMode() { return Config().GetInt("Scripts.Execution.Parallel", "AsyncScripts", 1) != 0; }

struct LocalStamp {
    struct tm tm {};
    int milliseconds = 0;
};

LocalStamp Now() {
    LocalStamp stamp;
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    ::localtime_r(&seconds, &stamp.tm);
    stamp.milliseconds = static_cast<int>(tv.tv_usec / 1000);
    return stamp;
}

KVL::CString Lower(KVL::CString text) {
    text.MakeLower();
    return text;
}

const char* FirstRecipient(const CMail& mail) {
    static thread_local KVL::CString first;
    first = mail.m_lstRecipients.IsEmpty() ? KVL::CString() : mail.m_lstRecipients.GetHead();
    return first.GetBuffer();
}

}  // namespace

KVL::CString SanitizeFileNameComponent(const char* text) {
    KVL::CString out = text ? text : "";
    bool leading = true;
    for (unsigned i = 0; i < out.GetLength(); ++i) {
        char c = out[i];
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '@' || c == '+' || c == '-';
        if (!safe || (leading && c == '.')) out.SetAt(static_cast<int>(i), '_');
        leading = leading && c == '.';
    }
    if (out.IsEmpty()) out = "_";
    return out;
}

CLocalAgent::CLocalAgent()
    : KVL::CThread(false), m_pQueueMonitor(nullptr), m_lstQueued(false), m_lstDone(false), m_lstStrange(false),
      m_nCounter(0), m_nScans(0), m_bLockRetryPending(false), m_bQueueChanged(false) {
    m_strQueueDir = ConfigPath("QueueDir", Defaults::kQueueFolder);
    m_strSpoolDir = ConfigPath("SpoolDir", Defaults::kSpoolFolder);
    m_strErrorDir = ConfigPath("ErrorDir", Defaults::kErrorFolder);
    m_strFilterDir = ConfigPath("FilterDir", Defaults::kFilteredFolder);
    m_strOutgoingDir = ConfigPath("OutgoingDir", Defaults::kOutgoingFolder);
    m_strInterceptDir = ConfigPath("InterceptDir", Defaults::kInterceptedFolder);
    m_lstIntercept.Load(KVL::CFile::CombinePath(ConfigPath("InterceptAddressesFile", "intercept_addresses"),
                                                KVL::CConfigFile::GetConfigFolder()));
    m_localHost.Resolve();
    m_pQueueMonitor = new KVL::CFileChangeMonitor(m_strQueueDir);
}

CLocalAgent::~CLocalAgent() { delete m_pQueueMonitor; }

void CLocalAgent::ReloadInterceptList() {
    if (m_lstIntercept.IsModified()) m_lstIntercept.ReloadIfModified();
}

bool CLocalAgent::IsServicePaused() {
    KVL::CService* service = KVL::CService::FindInstance();
    return service != nullptr && service->IsPaused() && service->IsRunning();
}

bool CLocalAgent::SleepWhileRunning(int milliseconds) { return !m_evStop.Wait(static_cast<KVL::DWORD>(milliseconds)); }

bool CLocalAgent::WaitForQueueChange(int milliseconds) {
    // Short steps, so that a new mail is taken at once rather than after the whole pause.
    for (int waited = 0; waited < milliseconds; waited += kQueuePollMilliseconds) {
        if (m_pQueueMonitor->HasChanged()) {
            m_bQueueChanged = true;
            return true;
        }
        if (!SleepWhileRunning(kQueuePollMilliseconds)) return false;
    }
    return false;
}

void CLocalAgent::Run() {
    KVL::GetLogger().Notice("local delivery agent (id %04X) started", GetThreadId());
    while (IsRunning()) {
        while (IsServicePaused() && IsRunning()) SleepWhileRunning(500);
        if (!IsRunning()) break;
        try {
            ScanQueue();
            DeliverQueued();
            DeleteDelivered();
        } catch (const KVL::CException& e) {
            // The queue folder itself failed (removed, unreadable): the agent waits for it.
            char text[512];
            e.Format(text, sizeof text);
            KVL::GetLogger().Error("local delivery agent: %s", text);
            m_lstQueued.RemoveAll();
        }
        if (m_lstQueued.IsEmpty() && IsRunning()) WaitForQueueChange(1000);
    }
    KVL::GetLogger().Notice("local delivery agent (id %04X) stopped", GetThreadId());
}

bool CLocalAgent::ScanQueue() {
    m_lstQueued.RemoveAll();
    // The folder's change notice starts a listing; so does a mail left behind because its
    // lock could not be had, and, as a safety net, the passing of kFullRescanSeconds.
    bool changed = m_pQueueMonitor->HasChanged() || m_bQueueChanged;
    m_bQueueChanged = false;
    std::int64_t age = (KVL::CTime::GetCurrentTime() - m_timeLastListing).GetTotalSeconds();
    bool due = m_nScans == 0 || !m_pQueueMonitor->IsWatching() || changed ||
               (m_bLockRetryPending && age >= kLockRetrySeconds) || age >= kFullRescanSeconds || age < 0;
    if (due) {
        m_bLockRetryPending = false;
        m_timeLastListing = KVL::CTime::GetCurrentTime();
        KVL::CStringList found(false);
        KVL::CFileFind find(KVL::CFile::CombinePath("*.eml", m_strQueueDir));
        KVL::CStringList strange(false);
        while (find.FindNext()) {
            if (find.IsDirectory()) continue;
            KVL::CString name = find.GetFileName();
            // A link at a queue name could hand the agent any file it can read; a FIFO
            // would stall it. Such entries stay where they are, told once.
            if (!find.IsRegular()) {
                strange.AddTail(name);
                if (!m_lstStrange.Contains(name))
                    KVL::GetLogger().Warning("queue entry \"%s\" is no regular file, skipped",
                                             KVL::CFile::CombinePath(name, m_strQueueDir).GetBuffer());
                continue;
            }
            if (find.GetFileSize() == 0) continue;
            KVL::CString path = KVL::CFile::CombinePath(name, m_strQueueDir);
            found.AddTail(path);
            if (!m_lstDone.Contains(path)) m_lstQueued.AddTail(name);
        }
        m_lstStrange.RemoveAll();
        m_lstStrange.Append(strange);
        // A file that is gone needs no deletion.
        for (int i = m_lstDone.GetCount() - 1; i >= 0; --i)
            if (!found.Contains(m_lstDone.GetAt(i))) m_lstDone.RemoveAt(i);
    }
    ++m_nScans;
    return true;
}

void CLocalAgent::DeliverQueued() {
    while (!m_lstQueued.IsEmpty() && IsRunning()) {
        KVL::CString name = m_lstQueued.GetHead();
        m_lstQueued.RemoveAt(0);
        KVL::CString path = KVL::CFile::CombinePath(name, m_strQueueDir);
        if (m_lstDone.Contains(path)) continue;
        try {
            if (!DeliverFile(path)) {
                KVL::GetLogger().Error("delivering mail '%s' failed, placing in error", path.GetBuffer());
                KVL::CFile::Rename(path, KVL::CFile::CombinePath(name, m_strErrorDir));
            }
            // Removed as soon as it is served: a crash later in the batch then repeats at
            // most the mail in hand, not every mail served since the listing.
            DeleteDelivered();
        } catch (const KVL::CFileException& e) {
            LogCaughtException(e, kSource, 131);
            SleepWhileRunning(1000);
        } catch (const KVL::CException& e) {
            char text[512];
            e.Format(text, sizeof text);
            KVL::GetLogger().Error("delivering mail '%s' failed: %s", path.GetBuffer(), text);
            SleepWhileRunning(1000);
        }
    }
}

void CLocalAgent::DeleteDelivered() {
    for (int i = 0; i < m_lstDone.GetCount();) {
        try {
            KVL::CFile::Delete(m_lstDone.GetAt(i));
            m_lstDone.RemoveAt(i);
        } catch (const KVL::CFileException& e) {
            LogCaughtException(e, kSource, 146);
            ++i;
        }
    }
}

KVL::CString CLocalAgent::MakeFilterName() {
    LocalStamp s = Now();
    KVL::CString name;
    name.Format("%04d%02d%02d%02d%02d%02d%04d%04d.eml", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.milliseconds, m_nCounter++);
    return name;
}

KVL::CString CLocalAgent::MakeRecipientName() {
    LocalStamp s = Now();
    KVL::CString name;
    name.Format("%04d%02d%02d%02d%02d%02d%05u%04d.eml", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, static_cast<unsigned>(GetThreadId()), m_nCounter++);
    return name;
}

KVL::CString CLocalAgent::MakeInterceptName(const KVL::CString& messageId, const char* direction) {
    LocalStamp s = Now();
    KVL::CString name;
    name.Format("%04d%02d%02d%02d%02d%02d_%s_%s.eml", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, messageId.GetBuffer(), direction);
    // The Message-ID comes from outside: it must not lead out of the intercept folder.
    return SanitizeFileNameComponent(name);
}

void CLocalAgent::AddReceivedHeader(CMail& copy, const KVL::CString& recipient) {
    KVL::CString forText;
    if (Config().GetInt("Header.Received.Recipient", 1) != 0) forText.Format(" for <%s>", recipient.GetBuffer());
    KVL::CString received;
    received.Format("by %s (%s %d.%02d.%04d.%d%s)\r\n\twith DMTP%s; %s", m_localHost.m_strHostName.GetBuffer(),
                    Feltrane::kDisplayName, FELTRANE_VERSION_ARGS, forText.GetBuffer(),
                    KVL::CTime::GetCurrentTime().FormatMailDate().GetBuffer());
    copy.m_lstReceived.AddHead(received);
}

bool CLocalAgent::DeliverFile(const KVL::CString& path) {
    CMail mail;
    {
        // Taken here first so that a busy lock (a writer still at work) is told apart from
        // a mail that cannot be read; the load takes the same lock again.
        KVL::CMutex lock(CMessage::MakeLockName(path));
        if (!lock.Lock(CMessage::kLockTimeout)) {
            KVL::GetLogger().Warning("Looks like lock on file \"%s\" failed, retrying later!\n", path.GetBuffer());
            m_bLockRetryPending = true;
            return true;
        }
        errno = 0;
        bool loaded = mail.Load(path, false);
        int err = errno;
        lock.Unlock();
        if (!loaded) {
            if (err == ENOENT) return true;  // taken away meanwhile (another agent, an administrator)
            KVL::GetLogger().Error("error in %s:%d, errno=%d file=\"%s\"\n", kSource, 226, err, path.GetBuffer());
            return false;
        }
    }
    if (mail.m_lstRecipients.IsEmpty()) {
        KVL::GetLogger().Error("no receivers found in mail");
        return false;
    }
    bool async = IsAsyncMode();

    // Content filter: the whole mail, with all its recipients, goes to the filter folder.
    KVL::CString entry;
    if (Config().GetInt("FilterContent", 1) != 0 && MatchMailFilterInMessage(mail, entry)) {
        KVL::CString name = MakeFilterName();
        KVL::CString target = KVL::CFile::CombinePath(name, m_strFilterDir);
        if (!mail.SaveNew(target, CMessage::modeEnvelope)) {
            KVL::GetLogger().Error("error in %s:%d, errno=%d file=\"%s\" msgid=<%s> from=<%s> to=<%s>\n", kSource, 247,
                                   errno, target.GetBuffer(), mail.m_strMessageID.GetBuffer(),
                                   mail.m_strEnvelopeFrom.GetBuffer(), FirstRecipient(mail));
            return false;
        }
        KVL::GetLogger().Warning("mail <%s> from <%s> to <%s> has been filtered due to \"%s\"",
                                 mail.m_strMessageID.GetBuffer(), mail.m_strEnvelopeFrom.GetBuffer(),
                                 FirstRecipient(mail), entry.GetBuffer());
        RunNewMailScript(m_strFilterDir, name, async);
        m_lstDone.AddTail(path);
        return true;
    }

    KVL::CString sender = Lower(mail.m_strEnvelopeFrom);
    if (!sender.IsEmpty() && m_lstIntercept.Contains(sender)) InterceptMail(mail, sender, "sent");

    KVL::CStringList recipients = mail.m_lstRecipients;
    for (int i = 0; i < recipients.GetCount(); ++i) {
        KVL::CString recipient = recipients.GetAt(i);
        CMail copy(mail);
        copy.SetRecipients(recipient);
        KVL::CString recipientName = MakeRecipientName();
        if (Config().GetInt("Header.Received.Create", 1) != 0) AddReceivedHeader(copy, recipient);

        KVL::CString target = recipient;
        if (IsLocalAddress(recipient)) target = ResolveRecipient(Lower(recipient));

        if (IsLocalAddress(target)) {
            if (!DeliverToAccount(copy, target, recipient, recipientName)) return false;
        } else {
            if (!IsValidAddress(target)) {
                KVL::GetLogger().Error("recipient in mail <%s> from <%s> to <%s> not valid",
                                       copy.m_strMessageID.GetBuffer(), copy.m_strEnvelopeFrom.GetBuffer(),
                                       recipient.GetBuffer());
                return false;
            }
            if (target != recipient) RewriteForwarded(copy, recipient);
            copy.SetRecipients(target);
            // A taken name is never overwritten: the next name is tried instead.
            KVL::CString outgoing = KVL::CFile::CombinePath(recipientName, m_strOutgoingDir);
            bool saved = false;
            for (int attempt = 0; attempt < 100 && !saved; ++attempt) {
                if (attempt > 0) {
                    recipientName = MakeRecipientName();
                    outgoing = KVL::CFile::CombinePath(recipientName, m_strOutgoingDir);
                }
                errno = 0;
                saved = copy.SaveNew(outgoing, CMessage::modeEnvelope);
                if (!saved && !KVL::CFile::Exists(outgoing)) break;
            }
            if (!saved) {
                KVL::GetLogger().Error("error in %s:%d, errno=%d file=\"%s\" msgid=<%s> from=<%s> to=<%s>\n", kSource,
                                       306, errno, outgoing.GetBuffer(), copy.m_strMessageID.GetBuffer(),
                                       copy.m_strEnvelopeFrom.GetBuffer(), target.GetBuffer());
                return false;
            }
            KVL::GetLogger().Info("mail <%s> from <%s> to <%s> saved in outgoing", copy.m_strMessageID.GetBuffer(),
                                  copy.m_strEnvelopeFrom.GetBuffer(), target.GetBuffer());
            if (Config().GetInt("AutoTransport", 1) == 0) RunNewMailScript(m_strOutgoingDir, recipientName, async);
        }

        if (!target.IsEmpty()) {
            KVL::CString lowered = Lower(target);
            if (m_lstIntercept.Contains(lowered)) InterceptMail(copy, lowered, "received");
        }
    }
    m_lstDone.AddTail(path);
    return true;
}

bool CLocalAgent::DeliverToAccount(CMail& copy, const KVL::CString& account, const KVL::CString& recipient,
                                   const KVL::CString& recipientName) {
    // Spelt as every other writer of the account spells it: the account lock is named after it.
    KVL::CString folder = GetUsers().GetAccountFolder(account);
    CAccountMailbox mailbox(folder);
    if (!IsValidAccountName(account) || !mailbox.Open()) {
        int err = IsValidAccountName(account) ? mailbox.GetError() : ENOENT;
        KVL::GetLogger().Error("couldn't load account config: %s (error=%d)", mailbox.GetConfigPath().GetBuffer(),
                               static_cast<int>(KVL::ErrnoToSystemError(err)));
        return false;
    }
    KVL::CConfigFile& keys = mailbox.GetConfig();
    bool async = IsAsyncMode();
    bool saveEnvelope = keys.GetInt("SaveEnvelope", 0) != 0;
    bool runSpamFilter = keys.GetInt("RunKelvoran", 0) != 0;
    bool runReply = keys.GetInt("RunDuviz", 0) != 0;
    KVL::CString replyTemplate = keys.GetPath("RunDuvizTemplate", "");
    // The reply program needs the envelope.
    int mode = saveEnvelope || runReply ? CMessage::modeEnvelope : CMessage::modeReturnPath;

    // The spam filter sees the mail before any reader can: it may rewrite the file, and a
    // mail client must never fetch it half rewritten.
    CAccountMailbox::BeforeVisible filter;
    if (runSpamFilter)
        filter = [&](const char* hidden) {
            if (RunSpamFilter(hidden, folder) == SpamVerdict::spam)
                KVL::GetLogger().Info("mail <%s> to <%s> judged spam", copy.m_strMessageID.GetBuffer(),
                                      recipient.GetBuffer());
        };
    unsigned uid = 0;
    KVL::CString path;
    bool stored = mailbox.AddMail([&](KVL::CFile& file) { return copy.Write(file, mode); }, filter, uid, path);
    if (!stored) {
        KVL::GetLogger().Error("error in %s:%d, errno=%d file=\"%s\" msgid=<%s> from=<%s> to=<%s>\n", kSource, 371,
                               mailbox.GetError(), path.GetBuffer(), copy.m_strMessageID.GetBuffer(),
                               copy.m_strEnvelopeFrom.GetBuffer(), recipient.GetBuffer());
        return false;
    }
    KVL::GetLogger().Info("mail <%s> from <%s> to <%s> saved in <%s>", copy.m_strMessageID.GetBuffer(),
                          copy.m_strEnvelopeFrom.GetBuffer(), recipient.GetBuffer(), account.GetBuffer());

    KVL::CString name = CAccountMailbox::MailFileName(uid);
    if (runReply && !replyTemplate.IsEmpty()) {
        KVL::CString output = KVL::CFile::CombinePath(KVL::CString("r_") + recipientName.GetBuffer(), m_strQueueDir);
        RunAutoReply(path, KVL::CFile::CombinePath(replyTemplate, folder), output, folder, async);
    }
    RunNewMailScript(folder, name, async);
    mailbox.Close();
    return true;
}

void CLocalAgent::RewriteForwarded(CMail& copy, const KVL::CString& recipient) {
    copy.m_strResentFor = recipient;
    KVL::CString srsDomain = Config().GetString("SRS.Domain", "");
    KVL::CString srsKey = Config().GetString("SRS.Challenge", "");
    if (!copy.m_strEnvelopeFrom.IsEmpty() && !srsDomain.IsEmpty() && !srsKey.IsEmpty())
        copy.SetSender(SrsRewriteAddress(copy.m_strEnvelopeFrom, srsDomain, srsKey));

    // A bounce (null sender) keeps its From: there is no sender to put in its place.
    if (copy.m_strEnvelopeFrom.IsEmpty() || Config().GetInt("Header.Forward.DMARCWorkaround", 1) == 0) return;
    const KVL::CString& from = copy.m_strFromAddress;
    int at = from.Find('@');
    KVL::CString policy = at < 0 ? KVL::CString("none") : GetDmarcPolicy(from.Mid(static_cast<unsigned>(at + 1)));
    if (policy != "reject") return;
    if (copy.FindHeader("Sender").IsEmpty()) copy.AddHeaderLine(KVL::CString("Sender: ") + from.GetBuffer());
    if (copy.m_strReplyTo.IsEmpty()) copy.m_strReplyTo = KVL::CString("<") + from.GetBuffer() + ">";
    copy.m_strFromAddress = copy.m_strEnvelopeFrom;
    KVL::CString dkim = copy.FindHeader("DKIM-Signature");
    if (!dkim.IsEmpty()) copy.m_lstHeaders.Remove(dkim);
}

void CLocalAgent::InterceptMail(const CMail& mail, const KVL::CString& address, const char* direction) {
    try {
        KVL::CString folder = KVL::CFile::CombinePath(SanitizeFileNameComponent(address), m_strInterceptDir);
        bool ready = KVL::CDirectory::Exists(folder) || KVL::CDirectory::Create(folder);
        KVL::CString name = MakeInterceptName(mail.m_strMessageID, direction);
        KVL::CString path = KVL::CFile::CombinePath(name, folder);
        // Two copies of one mail within a second keep both: the later gets a number.
        bool saved = ready && mail.SaveNew(path, CMessage::modeEnvelope);
        for (int n = 2; ready && !saved && n < 100 && KVL::CFile::Exists(path); ++n) {
            KVL::CString numbered;
            numbered.Format("%s-%d.eml", name.Left(name.GetLength() - 4).GetBuffer(), n);
            path = KVL::CFile::CombinePath(numbered, folder);
            saved = mail.SaveNew(path, CMessage::modeEnvelope);
        }
        if (!saved)
            KVL::GetLogger().Error("intercepting mail <%s> from <%s> to <%s> failed", mail.m_strMessageID.GetBuffer(),
                                   mail.m_strEnvelopeFrom.GetBuffer(), FirstRecipient(mail));
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("intercepting mail <%s> from <%s> to <%s> failed: %u at %s:%d",
                               mail.m_strMessageID.GetBuffer(), mail.m_strEnvelopeFrom.GetBuffer(),
                               FirstRecipient(mail), e.GetSysError(), e.GetFile(), e.GetLine());
    }
}
