// Report runs: made beside the mail, tried at once, sent by the reply program (which removes
// them), parked or dropped when refused for good, and found again at the agent's start.
#include "ReportRuns.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "ParkedMail.h"
#include "ServedFiles.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CFileStatus.h"
#include "kvl/CLogger.h"
#include "smtpclient/SMTPSendThread.h"

namespace {

std::atomic<CServedFiles*> g_sentRecord{nullptr};

const char* const kSenderSuffix = ".sender-report";
const char* const kPostmasterSuffix = ".postmaster-report";

bool EndsWith(const KVL::CString& text, const char* tail) {
    unsigned length = static_cast<unsigned>(std::strlen(tail));
    return text.GetLength() >= length && text.Right(length) == tail;
}

KVL::CString Cut(const KVL::CString& text, const char* tail) {
    return text.Left(text.GetLength() - static_cast<unsigned>(std::strlen(tail)));
}

KVL::CString BaseName(const KVL::CString& path) {
    const char* slash = std::strrchr(path.GetBuffer(), '/');
    return slash == nullptr ? path : KVL::CString(slash + 1);
}

std::int64_t FileTime(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0 ? static_cast<std::int64_t>(status.st_mtime) : KVL::CTime().GetTime();
}

KVL::CString DescribeMail(const CMail& mail) {
    KVL::CString text;
    text.Format("mail <%s> from <%s> to <%s>", mail.m_strMessageID.GetBuffer(), mail.m_strEnvelopeFrom.GetBuffer(),
                SummariseAddresses(mail.m_lstRecipients).GetBuffer());
    return text;
}

// Makes the runs of the kinds for the mail at mailPath (the transcript beside it); false
// (errno set) when one could not be made: the ones made here are removed again.
bool MakeRuns(const char* mailPath, const std::vector<ReportKind>& kinds, bool givenUp, const KVL::CString& described,
              std::vector<CReportRun>& runs) {
    KVL::CString transcript = KVL::CString(mailPath) + ".err";
    std::vector<KVL::CString> made;
    auto name = [&made](const char* source, const KVL::CString& target) {
        bool existed = KVL::CFile::Exists(target);
        if (!GiveSecondName(source, target)) return false;
        if (!existed) made.push_back(target);
        return true;
    };
    for (ReportKind kind : kinds) {
        CReportRun run;
        run.kind = kind;
        run.givenUp = givenUp;
        run.described = described;
        run.mail = ReportRunName(mailPath, kind);
        run.templ = run.mail + ".err";
        // The mail first: a transcript is a run only with its mail beside it.
        if (!name(mailPath, run.mail) || !name(transcript, run.templ)) {
            int error = errno;
            for (auto it = made.rbegin(); it != made.rend(); ++it) ::unlink(*it);
            errno = error;
            return false;
        }
        runs.push_back(run);
    }
    return true;
}

}  // namespace

void SetSentReportRecord(CServedFiles* record) { g_sentRecord = record; }

KVL::CString ReportRunName(const char* mailPath, ReportKind kind) {
    return KVL::CString(mailPath) + (kind == ReportKind::sender ? kSenderSuffix : kPostmasterSuffix);
}

bool ParseReportRun(const KVL::CString& templatePath, CReportRun& run, KVL::CString& mailPath) {
    if (!EndsWith(templatePath, ".err")) return false;
    KVL::CString mail = Cut(templatePath, ".err");
    if (EndsWith(mail, kSenderSuffix)) {
        run.kind = ReportKind::sender;
        mailPath = Cut(mail, kSenderSuffix);
    } else if (EndsWith(mail, kPostmasterSuffix)) {
        run.kind = ReportKind::postmaster;
        mailPath = Cut(mail, kPostmasterSuffix);
    } else {
        return false;
    }
    run.mail = mail;
    run.templ = templatePath;
    return true;
}

CReportRunJob::CReportRunJob(const CReportRun& run, const char* errorDir)
    : m_run(run), m_strErrorDir(errorDir), m_nFileTime(FileTime(run.templ)) {}

bool CReportRunJob::Remove() const {
    // The transcript first: a mail without it is no run any more.
    bool removed = ::unlink(m_run.templ) == 0 || errno == ENOENT;
    int error = errno;
    ::unlink(m_run.mail);
    if (removed && m_bSent)
        if (CServedFiles* record = g_sentRecord) record->Forget(m_run.templ);
    errno = error;
    return removed;
}

bool CReportRunJob::WasSent() {
    if (m_bSent) return true;
    CServedFiles* record = g_sentRecord;
    if (record == nullptr || !record->IsServed(m_run.templ)) return false;
    m_bSent = true;
    if (!m_bSentTold)
        KVL::GetLogger().Notice("delivery report \"%s\" was sent before; its files are removed once they can be",
                                m_run.templ.GetBuffer());
    m_bSentTold = true;
    return true;
}

void CReportRunJob::NoteSent() {
    m_bSent = true;
    CServedFiles* record = g_sentRecord;
    int error = errno;
    bool recorded = record != nullptr && record->AddServed(m_run.templ);
    KVL::GetLogger().Error("delivery report \"%s\" sent, but its transcript could not be removed (%s): removed "
                           "later, never sent again%s",
                           m_run.templ.GetBuffer(), std::strerror(error),
                           recorded ? "" : " while the agent runs");
}

const KVL::CString& CReportRunJob::Describe() {
    if (m_run.described.IsEmpty()) {
        CMail mail;
        mail.Load(m_run.mail, true);
        m_run.described = DescribeMail(mail);
    }
    return m_run.described;
}

bool CReportRunJob::NoteGone() {
    if (m_run.givenUp || m_bNoteGone) return true;
    CReportRun run;
    KVL::CString mailPath;
    ParseReportRun(m_run.templ, run, mailPath);
    m_bNoteGone = RemoveReportNote(mailPath);
    if (!m_bNoteGone)
        KVL::GetLogger().Warning("delivery report \"%s\" waits: the note beside \"%s\" cannot be removed (%s)",
                                 m_run.templ.GetBuffer(), mailPath.GetBuffer(), std::strerror(errno));
    return m_bNoteGone;
}

AnswerResult CReportRunJob::Run() {
    if (!NoteGone()) return AnswerResult::later;
    // Sent, but its transcript could not be removed then (a file system turned read-only):
    // it is never sent again, only removed.
    if (WasSent()) return Remove() ? AnswerResult::done : AnswerResult::later;
    // Sent (the reply program removes the transcript first), or removed by hand.
    if (!KVL::CFile::Exists(m_run.templ) || !KVL::CFile::Exists(m_run.mail)) {
        Remove();
        return AnswerResult::done;
    }
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString postmaster = PostmasterTo();
    // Settings changed while it waited: reports switched off, or no postmaster any more.
    if (config.GetInt("Bounce.Disable", 0) != 0 || (m_run.kind == ReportKind::postmaster && postmaster.IsEmpty())) {
        KVL::GetLogger().Notice("delivery report \"%s\" dropped: %s", m_run.mail.GetBuffer(),
                                m_run.kind == ReportKind::postmaster ? "no Postmaster.To" : "Bounce.Disable");
        Remove();
        return AnswerResult::done;
    }
    const KVL::CString& described = Describe();
    CProgramEnd end =
        RunReplyProgram(ReportArguments(m_run.kind, m_run.mail, m_run.templ), m_strErrorDir, kReportTimeLimit);
    switch (end.result) {
    case AnswerResult::done:
        if (m_run.kind == ReportKind::sender)
            KVL::GetLogger().Notice("delivery report for %s sent", described.GetBuffer());
        else
            KVL::GetLogger().Notice("delivery report for %s sent to the postmaster <%s>", described.GetBuffer(),
                                    postmaster.GetBuffer());
        // What the reply program left of the run (it removes both) goes now.
        if (Remove()) break;
        NoteSent();
        return AnswerResult::later;
    case AnswerResult::later:
        KVL::GetLogger().Warning("delivery report for %s not handed over for now, tried again later",
                                 described.GetBuffer());
        break;
    case AnswerResult::never:
        KVL::GetLogger().Error("reply program \"%s\" failed with error %d", end.commandLine.GetBuffer(), end.exitCode);
        break;
    }
    return end.result;
}

bool CReportRunJob::GiveUp(const char* why) {
    if (!NoteGone()) return false;
    if (WasSent() || !KVL::CFile::Exists(m_run.mail)) {
        Remove();
        return true;
    }
    const KVL::CString& described = Describe();
    if (!m_run.givenUp) {
        KVL::GetLogger().Error("delivery report for %s not sent: %s", described.GetBuffer(), why);
        Remove();
        return true;
    }
    // The mail lives in its runs alone: it goes to the error folder, with the transcript
    // that tells why it was given up.
    CReportRun run;
    KVL::CString mailPath;
    ParseReportRun(m_run.templ, run, mailPath);
    KVL::CString name = BaseName(mailPath);
    KVL::CString target = ParkSecondName(m_run.mail, name, m_strErrorDir);
    if (target.IsEmpty()) {
        KVL::GetLogger().Error("delivery report for %s %s; the mail could not be placed in error (%s), kept as \"%s\"",
                               described.GetBuffer(), why, std::strerror(errno), m_run.mail.GetBuffer());
        return false;
    }
    KVL::CString transcript = target + ".err";
    if (!KVL::CFile::Exists(transcript)) GiveSecondName(m_run.templ, transcript);
    Remove();
    KVL::GetLogger().Error("sending mail '%s' failed: its delivery report was %s; placed in error as \"%s\"",
                           name.GetBuffer(), why, target.GetBuffer());
    return true;
}

ReportStart ReportMail(const char* mailPath, bool givenUp, const char* errorDir) {
    // One reading of the mail's header tells whom its reports go to and what their log
    // lines say of it; it is let go before the reports are sent.
    std::vector<ReportKind> kinds;
    KVL::CString described, recipient("(no envelope recipient)");
    {
        CMail mail;
        errno = 0;
        // A header not read for now (its lock busy, a shortage) is no null sender: the report
        // waits for it.
        if (!mail.Load(mailPath, true) && IsPassingLoadError(errno)) {
            KVL::GetLogger().Warning("delivery report for \"%s\" not made for now (the mail not read: %s), tried "
                                     "again later",
                                     mailPath, std::strerror(errno));
            return ReportStart::later;
        }
        kinds = ReportsDue(mailPath, mail);
        if (kinds.empty()) return ReportStart::none;
        described = DescribeMail(mail);
        if (!mail.m_lstRecipients.IsEmpty()) recipient = mail.m_lstRecipients.GetHead();
    }
    KVL::CString transcript = KVL::CString(mailPath) + ".err";
    // A mail given up whose last try left no transcript (it could not be written) is told
    // that much rather than nothing.
    if (givenUp && !KVL::CFile::Exists(transcript))
        WriteGiveUpTranscript(mailPath, recipient, "the transcript of its last try was lost");
    std::vector<CReportRun> runs;
    errno = KVL::CFile::Exists(transcript) ? 0 : ENOENT;
    if (errno != 0 || !MakeRuns(mailPath, kinds, givenUp, described, runs)) {
        KVL::GetLogger().Warning("delivery report for \"%s\" not made for now (%s), tried again later", mailPath,
                                 std::strerror(errno));
        return ReportStart::later;
    }
    bool left = true;
    if (givenUp) {
        // The runs hold the mail: it leaves the outgoing folder, never to be sent again.
        SyncFolder(KVL::CFile::FolderOf(mailPath));
        left = ::unlink(mailPath) == 0 || errno == ENOENT;
        if (left) ::unlink(transcript);
    }
    AnswerJobs jobs;
    for (const CReportRun& run : runs) jobs.push_back(std::make_unique<CReportRunJob>(run, errorDir));
    GetReportQueue().RunHere(std::move(jobs));
    return left ? ReportStart::made : ReportStart::kept;
}

void FindReportRuns(const char* folder, bool givenUp, const std::function<void(const CReportRun&)>& found) {
    std::vector<KVL::CString> names;
    try {
        KVL::CFileFind find(KVL::CFile::CombinePath("*-report*", folder));
        while (find.FindNext())
            if (find.IsRegular()) names.push_back(find.GetFileName());
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("delivery reports in \"%s\" not looked for: %s(SysError=%u)", folder, e.GetName(),
                               e.GetSysError());
        return;
    }
    for (const KVL::CString& name : names) {
        KVL::CString path = KVL::CFile::CombinePath(name, folder);
        CReportRun run;
        KVL::CString mailPath;
        if (EndsWith(name, "-report.tmp") || EndsWith(name, "-report.err.tmp")) {
            ::unlink(path);  // a copy cut short
        } else if (ParseReportRun(path, run, mailPath)) {
            if (!KVL::CFile::Exists(run.mail)) {
                ::unlink(path);  // its mail removed by hand
                continue;
            }
            run.givenUp = givenUp;
            // Made while the mail was given up, but the crash came before the mail left.
            if (givenUp && KVL::CFile::Exists(mailPath) && IsSameFile(mailPath, run.mail)) {
                ::unlink(mailPath);
                ::unlink(mailPath + ".err");
            }
            found(run);
        } else if ((EndsWith(name, kSenderSuffix) || EndsWith(name, kPostmasterSuffix)) &&
                   !KVL::CFile::Exists(path + ".err")) {
            // A run's mail whose transcript went: sent, and cut short before the mail went
            // too; or not made whole, the mail itself still where it was.
            ::unlink(path);
        }
    }
}
