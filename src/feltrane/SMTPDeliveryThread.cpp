// CSMTPDeliveryThread: the handling of each send's result, retries, giving up and bounces.
#include "SMTPDeliveryThread.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "DeliveryPrograms.h"
#include "ParkedMail.h"
#include "ReportRuns.h"
#include "common/Address.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "kvl/CFileStatus.h"
#include "kvl/CLogger.h"
#include "kvl/CRealClock.h"
#include "kvl/CTime.h"

namespace {

const char* const kSource = "SMTPDeliveryThread";
// The longest rest of a thread with nothing to do between two looks of its own.
constexpr int kRestMilliseconds = 30000;
// How soon a mail whose try met a shortage of this machine's own is tried again: ports
// held after their connections closed, descriptors and buffers come free within moments.
constexpr int kShortageWaitSeconds = 5;

enum class ResultClass { sent, temporary, permanent, configuration, aborted };

// Ends the send that CRemoteAgent::BeginSend admitted, however SendAndHandle returns.
class CSendSlot {
public:
    CSendSlot(CRemoteAgent* agent, const KVL::CString& destination) : m_pAgent(agent), m_strDestination(destination) {}
    ~CSendSlot() { m_pAgent->EndSend(m_strDestination); }
    CSendSlot(const CSendSlot&) = delete;
    CSendSlot& operator=(const CSendSlot&) = delete;

private:
    CRemoteAgent* m_pAgent;
    KVL::CString m_strDestination;
};

// The agent's keys for the sends to one mail exchanger, and for the sends to every
// destination that stalls: apart from every domain's, for no domain a mail goes to holds a space.
KVL::CString ExchangerKey(const std::string& address) { return KVL::CString("exchanger ") + address.c_str(); }
const char* const kStallingKey = "stalling destinations";

ResultClass Classify(int result) {
    if (result == 0) return ResultClass::sent;
    if ((result >= 1 && result <= 10) || result == 128) return ResultClass::temporary;
    if (result >= 11 && result <= 20) return ResultClass::permanent;
    if (result >= 21 && result <= 30) return ResultClass::configuration;
    return ResultClass::aborted;
}

}  // namespace

CSMTPDeliveryThread::CSMTPDeliveryThread(CRemoteAgent* agent, CMailAges* ages, const char* errorDir,
                                         const char* outgoingDir)
    : m_pRemoteAgent(agent), m_pMailAges(ages), m_strErrorDir(errorDir), m_strOutgoingDir(outgoingDir) {
    // A service has no console to print the dialogue on.
    SetPrinting(false);
    if (agent != nullptr) {
        m_pUnreachable = &agent->GetUnreachableHosts();
        SetWatch(&m_watch);
        agent->AddWatch(&m_watch);
    }
}

CSMTPDeliveryThread::~CSMTPDeliveryThread() {
    if (m_pRemoteAgent == nullptr) return;
    m_pRemoteAgent->RemoveWatch(&m_watch);
    // The connection outlives the watch (a base member): it must not poll its descriptor.
    SetWatch(nullptr);
}

void CSMTPDeliveryThread::Run() {
    if (m_pRemoteAgent == nullptr) {
        KVL::GetLogger().Error("RemoteAgent-pointer was NULL at %s:%d", kSource, __LINE__);
        return;
    }
    int timeout = KVL::GetConfig().GetInt("TimeOut", 90);
    m_nTimeout = timeout < 60 ? 60 : timeout > 1200 ? 1200 : timeout;
    KVL::GetLogger().Notice("remote delivery thread (id %04X) started", GetThreadId());
    while (IsRunning()) {
        KVL::CString name;
        // Taken only while fewer sends than the thread count still count (one whose server
        // has left it waiting the grace no longer does): until then the thread stands by.
        if (!m_pRemoteAgent->TakeNext(name, m_watch)) {
            // The agent nudges it when mail waits that it may take.
            if (IsRunning()) m_watch.Rest(kRestMilliseconds);
            continue;
        }
        m_strCurrent = name;
        m_strFileName = KVL::CFile::CombinePath(name, m_strOutgoingDir);
        m_strParkReason.Empty();
        m_strParkStatus = "5.0.0";
        // What fails beyond the send's result (a lock or file that cannot be used, memory
        // short) puts the mail off as a temporary failure does: the next round tries it.
        if (!m_pRemoteAgent->GetSendFailures().Run(name, [this] { Serve(); }) && KVL::CFile::Exists(m_strFileName))
            m_pRemoteAgent->Defer(name);
        // Sent, given up, parked or split: however it left the queue, its age and its name
        // go with it; so do those of a mail sent whose file stays until it can be removed.
        if (!KVL::CFile::Exists(m_strFileName) || m_pRemoteAgent->GetServedFiles().IsServed(m_strFileName)) {
            m_pMailAges->Forget(name);
            m_pRemoteAgent->Left(name);
        }
        m_pRemoteAgent->EndTurn(name);
        m_watch.Finish();
    }
    KVL::GetLogger().Notice("remote delivery thread (id %04X) stopped", GetThreadId());
}

void CSMTPDeliveryThread::Serve() {
    if (SendAndHandle()) return;
    KVL::GetLogger().Error("sending mail '%s' failed", m_strCurrent.GetBuffer());
    MoveToErrorFolder();
}

void CSMTPDeliveryThread::OnStop() {
    CSMTPSendThread::OnStop();
    m_watch.Nudge();
}

bool CSMTPDeliveryThread::PutOffUnread(const char* path, int err) {
    KVL::GetLogger().Warning("mail '%s' could not be read for now (%s): retrying later", path, std::strerror(err));
    m_pRemoteAgent->Defer(m_strCurrent);
    return true;
}

void CSMTPDeliveryThread::MoveToErrorFolder() {
    KVL::CString target = KVL::CFile::CombinePath(m_strCurrent, m_strErrorDir);
    try {
        // A mail parked earlier under the same name stays: this one gets a number.
        target = ParkInErrorFolder(m_strFileName, m_strCurrent, m_strErrorDir);
    } catch (const KVL::CFileException& e) {
        // The file is not taken again until the agent restarts.
        m_pRemoteAgent->Keep(m_strCurrent);
        KVL::GetLogger().Error(
            "%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d: could not rename file \"%s\" to \"%s\"", e.GetName(),
            e.DescribeError().c_str(), e.GetLibError(), e.GetFile(), e.GetLine(), kSource, __LINE__, m_strFileName.GetBuffer(),
            target.GetBuffer());
        return;
    }
    // The transcript tells the administrator why; it goes along with the mail.
    KVL::CString transcript = m_strFileName + ".err";
    try {
        if (KVL::CFile::Exists(transcript)) KVL::CFile::Rename(transcript, target + ".err");
    } catch (const KVL::CFileException&) {
    }
    m_pRemoteAgent->Done(m_strCurrent);
    if (!m_strParkReason.IsEmpty()) {
        KVL::GetLogger().Error("mail '%s' placed in error as \"%s\": %s", m_strCurrent.GetBuffer(), target.GetBuffer(),
                               m_strParkReason.GetBuffer());
        ReportParkedMail(target, m_strParkReason, m_strParkStatus, m_strErrorDir);
    }
}

bool CSMTPDeliveryThread::SplitRecipients(const char* path) {
    CMail mail;
    if (!mail.LoadKeepingBody(path)) return false;
    KVL::CString name = m_strCurrent;
    KVL::CString stem = name.GetLength() > 4 && name.Right(4) == ".eml" ? name.Left(name.GetLength() - 4) : name;
    KVL::CStringList written(false);
    // The copies go unless all are written: however it fails, a lock or file that cannot be
    // used on the way included, the whole file waits for another round, and no recipient
    // whose copy was written is sent the mail twice.
    struct CCopies {
        KVL::CStringList& paths;
        bool kept = false;
        ~CCopies() {
            if (kept) return;
            for (KVL::CStringList::CIterator it(paths); it.HasNext(); it.Advance()) ::unlink(it.Current());
        }
    } copies{written};
    bool ok = true;
    std::set<std::string> served;
    // Taken out of the mail: each copy is made without them, not with all of them.
    CHeaderLines recipients = std::move(mail.m_lstRecipients);
    mail.m_lstRecipients.RemoveAll();
    for (int i = 0; i < recipients.GetCount() && ok; ++i) {
        // A recipient named twice gets one copy.
        KVL::CString lowered = recipients.GetAt(i);
        lowered.MakeLower();
        if (!served.insert(lowered.GetBuffer()).second) continue;
        CMail copy(mail);
        copy.SetRecipients(recipients.GetAt(i));
        ok = false;
        // A taken name is never overwritten: the next number is tried.
        for (int n = i + 1; n < i + 1 + 1000 && !ok; n += recipients.GetCount()) {
            KVL::CString part;
            part.Format("%s-%d.eml", stem.GetBuffer(), n);
            KVL::CString target = KVL::CFile::CombinePath(part, m_strOutgoingDir);
            ok = copy.SaveNew(target, CMessage::modeEnvelope);
            if (ok) written.AddTail(target);
            else if (!KVL::CFile::Exists(target)) break;
        }
    }
    if (!ok) {
        KVL::GetLogger().Error("could not split outgoing mail '%s' into one file per recipient (errno=%d)", path,
                               errno);
        return false;
    }
    // The copies are whole on disk before the original goes: a crash in between sends twice,
    // never loses a recipient.
    copies.kept = true;
    ::unlink(path);
    KVL::GetLogger().Notice("outgoing mail '%s' names %d recipients: split into one file each", path,
                            static_cast<int>(served.size()));
    return true;
}

bool CSMTPDeliveryThread::SendAndHandle() {
    const char* path = m_strFileName;
    std::optional<CMail> held(std::in_place);
    CMail& mail = *held;
    errno = 0;
    if (!mail.Load(path, true)) {
        // Removed or renamed by hand while it waited its turn: nothing to send or park.
        if (errno == ENOENT && !KVL::CFile::Exists(path)) {
            KVL::GetLogger().Notice("mail '%s' left the outgoing folder before its turn", m_strCurrent.GetBuffer());
            return true;
        }
        // Logged by the reader; parked with no report, as its sender cannot be read.
        if (mail.IsHeaderTooLarge()) return false;
        // Not read for now (its lock busy, a shortage): put off, never sent unread, whose
        // recipients and destination are not known.
        if (IsPassingLoadError(errno)) return PutOffUnread(path, errno);
        KVL::GetLogger().Error("error in %s:%d, errno=%d file=\"%s\"", kSource, __LINE__, errno, path);
    }
    if (mail.HasBrokenEnvelope()) {
        // A NUL would cut an address short and hide the recipients after it.
        m_strParkReason = "its envelope (X-Envelope-To or X-Envelope-From) holds a control byte";
        m_strParkStatus = "5.6.0";
        return false;
    }
    if (mail.m_lstRecipients.GetCount() > 1) {
        if (SplitRecipients(path)) m_pRemoteAgent->Done(m_strCurrent);
        else m_pRemoteAgent->Defer(m_strCurrent);
        return true;
    }
    KVL::CString destination = CRemoteAgent::DestinationOf(mail);
    {
        // One destination may not hold every thread: a mail for one that does waits until
        // one of its sends ends, and this thread serves another destination meanwhile.
        std::optional<CSendSlot> slot, stallingSlot;
        if (!destination.IsEmpty()) {
            if (!m_pRemoteAgent->BeginSend(m_strCurrent, destination)) return true;
            slot.emplace(m_pRemoteAgent, destination);
            // However many destinations stall, together they hold one destination's share; a
            // mail whose walk yielded after a stall goes on as stalling, however long it waited.
            if (m_pRemoteAgent->IsStalling(destination, KVL::CTime::GetSteadySeconds()) ||
                m_pRemoteAgent->IsWalking(m_strCurrent)) {
                if (!m_pRemoteAgent->BeginSend(m_strCurrent, kStallingKey)) return true;
                stallingSlot.emplace(m_pRemoteAgent, kStallingKey);
            }
        }
        KVL::CFileStatus status;
        try {
            KVL::CFile::GetStatus(path, status);
        } catch (const KVL::CFileException& e) {
            KVL::GetLogger().Error("Delivering \"%s\" failed, could not determine file state (KVL::CFile::GetStatus "
                                   "failed: liberror=%d, syserror=%s), please report this to Tolvane!",
                                   path, e.GetLibError(), e.DescribeError().c_str());
            return false;
        }
        // Its age counts from here on the boot clock: a system clock stepped while it waits
        // does not age it.
        m_nBornAt = m_pMailAges->BornAt(m_strCurrent, status.m_timeCreated.GetTime(), KVL::CTime().GetTime(),
                                        KVL::CClockReading::BootSeconds());
        m_vecPassed = m_pRemoteAgent->TakeWalk(m_strCurrent);
        // Only the envelope is needed from here on: the send reads the file again, and the
        // header is not held twice meanwhile.
        CSentEnvelope envelope{mail.m_lstRecipients.IsEmpty() ? KVL::CString() : mail.m_lstRecipients.GetHead(),
                               mail.m_strResentFor};
        held.reset();
        SendFile();
        std::int64_t now = KVL::CTime::GetSteadySeconds();
        std::int64_t stalledUntil = m_timeStalledUntil;
        // A send kept waiting the grace for one reply (an answer to its data held back) was
        // not cut, and its next ones could not be either: the destination stalls, or many
        // such would take every thread, one mail after another, from mail for others.
        if (stalledUntil == 0 && m_pRemoteAgent->WasKeptWaiting(m_watch, CSendWatch::Now()))
            stalledUntil = now + 2 * static_cast<std::int64_t>(m_nTimeout);
        if (!destination.IsEmpty()) {
            if (stalledUntil != 0) m_pRemoteAgent->MarkStalling(destination, now, stalledUntil);
            // Taken in good time: its next mails need not wait behind first tries.
            else if (Classify(m_nResult) == ResultClass::sent) m_pRemoteAgent->TookMail(destination, now);
        }
        // Waits for an exchanger busy with its share of sends: back in line when one ends.
        if (m_bHeld) return true;
        if (!m_bYielded) return HandleResult(envelope, path, status);
    }
    // Back in line once its shares are free again, behind the mail they let go (another
    // stalling destination's walk goes next).
    if (m_bCut)
        KVL::GetLogger().Warning("Delivering \"%s\": mail exchanger %s kept it waiting while other mail waited; "
                                 "put off to its next turn",
                                 path, m_strYieldedAt.GetBuffer());
    else
        KVL::GetLogger().Warning("Delivering \"%s\": mail exchanger %s held it for the whole time-out; its other "
                                 "exchangers are tried at its next turn",
                                 path, m_strYieldedAt.GetBuffer());
    m_pRemoteAgent->KeepWalk(m_strCurrent, std::move(m_vecPassed));
    m_pRemoteAgent->Requeue(m_strCurrent);
    return true;
}

bool CSMTPDeliveryThread::HandleResult(const CSentEnvelope& envelope, const char* path,
                                       const KVL::CFileStatus& status) {
    const KVL::CString& recipient = envelope.recipient;
    const KVL::CString& resentFor = envelope.resentFor;
    int result = m_nResult;
    if (result == kSendNotRead) return PutOffUnread(path, m_nReadError);
    switch (Classify(result)) {
    case ResultClass::sent: {
        // A sent mail that could not be removed is never handed out again.
        if (!m_bRemoveFailed) m_pRemoteAgent->Done(m_strCurrent);
        else m_pRemoteAgent->Keep(m_strCurrent);
        unsigned long long size = static_cast<unsigned long long>(status.m_nSize);
        // The sender it went from, as the server was told.
        const KVL::CString& sender = GetSentSender();
        KVL::GetLogger().Notice("successfully delivered mail from <%s> to <%s> (%llu bytes)", sender.GetBuffer(),
                                recipient.GetBuffer(), size);
        if (KVL::GetConfig().GetInt("TrafficLogging", 1) != 0) {
            const KVL::CString& from = resentFor.IsEmpty() ? sender : resentFor;
            KVL::GetTrafficLogger().Info("Traffic: %c, %s, %c, %s, %llu", IsLocalAddress(from) ? 'L' : 'R',
                                         from.GetBuffer(), IsLocalAddress(recipient) ? 'L' : 'R',
                                         recipient.GetBuffer(), size);
        }
        return true;
    }
    case ResultClass::temporary: {
        std::int64_t age = MailAge();
        int giveUp = KVL::GetConfig().GetInt("AutoTransTime", 120);
        if (age > static_cast<std::int64_t>(giveUp) * 60) {
            // Not tried because its exchanger did not answer moments ago: that try is the
            // last one, and the report says so.
            if (m_bUnreachable && !m_strUnreachable.IsEmpty() && !KVL::CFile::Exists(m_strFileName + ".err")) {
                KVL::CString reason;
                reason.Format("mail exchanger %s did not answer", m_strUnreachable.GetBuffer());
                WriteGiveUpTranscript(path, recipient, reason);
            }
            KVL::GetLogger().Error("Delivering \"%s\" failed for %d minutes with error %d. I am giving up!", path, giveUp,
                                   result);
            return Bounce(path);
        }
        // Not tried: due again when its exchanger's spell ends rather than at the next
        // round, and told once for all its mails when the exchanger was found silent.
        if (m_bUnreachable) {
            m_pRemoteAgent->DeferUntil(m_strCurrent, m_timeUnreachableUntil);
            return true;
        }
        if (!m_strShortOfPorts.empty()) {
            // Only this exchanger's mails wait: connections elsewhere have ports of their own.
            std::int64_t now = KVL::CTime::GetSteadySeconds();
            m_pRemoteAgent->DeferUntil(m_strCurrent, now + kShortageWaitSeconds);
            if (m_pRemoteAgent->PausePorts(m_strShortOfPorts, now, kShortageWaitSeconds))
                KVL::GetLogger().Warning("Delivering \"%s\": no local port was free for a connection to %s; its mails "
                                         "wait %d seconds, other mail goes on",
                                         path, m_strShortOfPorts.c_str(), kShortageWaitSeconds);
            return true;
        }
        if (m_bLocalShortage) {
            m_pRemoteAgent->DeferUntil(m_strCurrent, KVL::CTime::GetSteadySeconds() + kShortageWaitSeconds);
            // Every thread waits with it, and the shortage is told once while it lasts.
            if (m_pRemoteAgent->PauseForShortage(CSendWatch::Now(), kShortageWaitSeconds * 1000))
                KVL::GetLogger().Warning("Delivering \"%s\": this machine ran short of what a connection needs; "
                                         "tried again in %d seconds, no mail is sent meanwhile",
                                         path, kShortageWaitSeconds);
            return true;
        }
        m_pRemoteAgent->Defer(m_strCurrent);
        KVL::GetLogger().Error("Delivering \"%s\" temporarily failed with error %d. I will retry later!", path, result);
        return true;
    }
    case ResultClass::permanent:
        KVL::GetLogger().Error("Delivering \"%s\" permanently failed with error %d. I am giving up!", path, result);
        return Bounce(path);
    case ResultClass::configuration:
        if (result == kSendUnreadable) m_strParkReason = "the mail file cannot be read or names no recipient";
        KVL::GetLogger().Error("Delivering \"%s\" failed with error %d, errno %d, winerr %s. Maybe malconfigured? Don't "
                               "know what to do!",
                               path, result, errno, KVL::DescribeErrno(errno).c_str());
        return false;
    case ResultClass::aborted:
        KVL::GetLogger().Error("Delivering \"%s\" aborted, thread has been shut down.", path);
        return true;
    }
    return true;
}

bool CSMTPDeliveryThread::RecordSentFile(const char* path) {
    return m_pRemoteAgent->GetServedFiles().AddServed(path);
}

bool CSMTPDeliveryThread::BeginHost(const std::string& address) {
    return m_pRemoteAgent->BeginSend(m_strCurrent, ExchangerKey(address), true);
}

void CSMTPDeliveryThread::EndHost(const std::string& address, bool delivered) {
    m_pRemoteAgent->EndSend(ExchangerKey(address), delivered);
}

std::int64_t CSMTPDeliveryThread::PortsFreeAt(const std::string& address) {
    return m_pRemoteAgent->GetPortWait(address, KVL::CTime::GetSteadySeconds());
}

bool CSMTPDeliveryThread::MayPutOff() {
    return MailAge() <= static_cast<std::int64_t>(KVL::GetConfig().GetInt("AutoTransTime", 120)) * 60;
}

std::int64_t CSMTPDeliveryThread::MailAge() const { return KVL::CClockReading::BootSeconds() - m_nBornAt; }

bool CSMTPDeliveryThread::Bounce(const char* mailPath) {
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString transcript = KVL::CString(mailPath) + ".err";
    if (config.GetInt("Bounce.Disable", 0) != 0) {
        bool result = true;
        try {
            KVL::CFile::Delete(mailPath);
        } catch (const KVL::CFileException& e) {
            KVL::GetLogger().Error("%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d: could not remove file \"%s\"",
                                   e.GetName(), e.DescribeError().c_str(), e.GetLibError(),
                                   e.GetFile(), e.GetLine(), kSource, __LINE__, mailPath);
            result = false;
        }
        try {
            if (KVL::CFile::Exists(transcript)) KVL::CFile::Delete(transcript);
        } catch (const KVL::CFileException& e) {
            KVL::GetLogger().Error("%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d: could not remove file \"%s\"",
                                   e.GetName(), e.DescribeError().c_str(), e.GetLibError(),
                                   e.GetFile(), e.GetLine(), kSource, __LINE__, transcript.GetBuffer());
        }
        return result;
    }

    switch (ReportMail(mailPath, true, m_strErrorDir)) {
    case ReportStart::none:
        return false;
    case ReportStart::later:
        // Nothing was reported: the mail is tried again at the next round, and given up
        // again.
        m_pRemoteAgent->Defer(m_strCurrent);
        return true;
    case ReportStart::kept:
        // Its reports hold it, but its file could not be removed: it is not sent again.
        m_pRemoteAgent->Keep(m_strCurrent);
        return true;
    case ReportStart::made:
        return true;
    }
    return true;
}
