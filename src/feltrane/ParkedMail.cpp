// Parking a mail in the error folder and reporting it to its sender.
#include "ParkedMail.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AnswerNote.h"
#include "ReportRuns.h"
#include "common/ExceptionLog.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CTime.h"
#include "smtpclient/SMTPSendThread.h"

namespace {

// Enough for any number of mails parked under one name before an administrator looks.
constexpr int kMaxNumberedNames = 10000;

KVL::CString NumberedName(const char* name, int n) {
    if (n == 1) return name;
    KVL::CString text = name;
    bool eml = text.GetLength() > 4 && text.Right(4) == ".eml";
    KVL::CString stem = eml ? text.Left(text.GetLength() - 4) : text;
    KVL::CString numbered;
    numbered.Format("%s-%d.eml", stem.GetBuffer(), n);
    return numbered;
}

}  // namespace

KVL::CString FreeErrorPath(const char* name, const char* errorDir) {
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        KVL::CString target = KVL::CFile::CombinePath(NumberedName(name, n), errorDir);
        if (!KVL::CFile::Exists(target)) return target;
    }
    return KVL::CString();
}

namespace {

// Whether target is a copy made of source: the same size and modification time.
bool SameCopy(const char* source, const char* target) {
    struct stat first {}, second {};
    return ::stat(source, &first) == 0 && ::stat(target, &second) == 0 && first.st_size == second.st_size &&
           first.st_mtim.tv_sec == second.st_mtim.tv_sec && first.st_mtim.tv_nsec == second.st_mtim.tv_nsec;
}

}  // namespace

bool IsSameFile(const char* a, const char* b) {
    struct stat first {}, second {};
    return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool GiveSecondName(const char* source, const char* target) {
    if (::link(source, target) == 0) return true;
    int error = errno;
    if (error == EEXIST) {
        if (IsSameFile(source, target) || SameCopy(source, target)) return true;
        errno = EEXIST;
        return false;
    }
    if (error != EXDEV && error != EPERM && error != EMLINK && error != ENOTSUP && error != EOPNOTSUPP) {
        errno = error;
        return false;
    }
    struct stat status {};
    if (::stat(source, &status) != 0) return false;
    KVL::CString temp = KVL::CString(target) + ".tmp";
    try {
        KVL::CFile::Copy(source, temp);
    } catch (const KVL::CFileException& e) {
        ::unlink(temp);
        errno = e.GetLibError() != 0 ? e.GetLibError() : EIO;
        return false;
    }
    // The copy's time is the original's: a report's age counts from its transcript's time.
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::utimensat(AT_FDCWD, temp, times, 0);
    if (KVL::CFile::RenameNoReplace(temp, target)) return true;
    error = errno;
    ::unlink(temp);
    if (error == EEXIST && SameCopy(source, target)) return true;
    errno = error;
    return false;
}

void SyncFolder(const char* folder) {
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

KVL::CString ParkSecondName(const char* path, const char* name, const char* errorDir) {
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        KVL::CString target = KVL::CFile::CombinePath(NumberedName(name, n), errorDir);
        if (GiveSecondName(path, target)) return target;
        if (errno != EEXIST) break;
    }
    return KVL::CString();
}

KVL::CString ParkInErrorFolder(const char* path, const char* name, const char* errorDir) {
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        KVL::CString target = KVL::CFile::CombinePath(NumberedName(name, n), errorDir);
        if (KVL::CFile::RenameNoReplace(path, target)) return target;
        if (errno == EEXIST) continue;
        // Another file system: copied over, under a name nothing holds.
        if (errno != EXDEV) break;
        if (KVL::CFile::Exists(target)) continue;
        KVL::CFile::Rename(path, target);
        return target;
    }
    KVL::ThrowFileException("ParkedMail", __LINE__, -1, KVL::ErrnoToSystemError(errno ? errno : EEXIST));
}

namespace {
template <typename List>
KVL::CString Summarised(const List& addresses) {
    KVL::CString text;
    int count = addresses.GetCount();
    for (int i = 0; i < count && i < kShownAddresses; ++i) {
        if (i > 0) text += ", ";
        text += addresses.GetAt(i);
    }
    if (count > kShownAddresses) {
        KVL::CString more;
        more.Format(" and %d more", count - kShownAddresses);
        text += more;
    }
    return text;
}
}  // namespace

KVL::CString SummariseAddresses(const KVL::CStringList& addresses) { return Summarised(addresses); }

KVL::CString SummariseAddresses(const CHeaderLines& addresses) { return Summarised(addresses); }

namespace {

// Writes the parked mail's transcript and begins its reports; later when that could not be
// done for now (the mail not read, its transcript not written: memory, a full disk).
AnswerResult BeginParkedReport(const char* path, const char* reason, const char* status, const char* errorDir,
                               bool givenUp) {
    std::string recipients;
    {
        // Let go before the transcript is written, which reads the mail again: a large
        // header is not held twice.
        CMail mail;
        errno = 0;
        if (!mail.Load(path, true)) {
            int error = errno;
            if (IsPassingLoadError(error)) return AnswerResult::later;
            KVL::GetLogger().Error("no delivery report for \"%s\": it cannot be read (errno=%d)", path, error);
            return AnswerResult::done;
        }
        // One line each, in one pass: a parked file may name 100,000.
        for (CHeaderLines::CIterator it(mail.m_lstRecipients); it.HasNext(); it.Advance()) {
            if (!recipients.empty()) recipients += "\r\n";
            recipients += it.Current();
        }
    }
    if (recipients.empty()) recipients = "(no envelope recipient)";
    if (givenUp) WriteGiveUpTranscript(path, recipients.c_str(), reason);
    else WriteRefusalTranscript(path, recipients.c_str(), reason, status);
    if (!KVL::CFile::Exists(KVL::CString(path) + ".err")) return AnswerResult::later;
    // The mail and the transcript stay in the error folder for the administrator; the
    // reports go from runs of their own beside them.
    return ReportMail(path, false, errorDir) == ReportStart::later ? AnswerResult::later : AnswerResult::done;
}

const char* const kReportNoteSuffix = ".report-due";

// A parked mail's report: begun at once, and, where that cannot be done yet, again at the
// report queue's rounds. Until its runs hold it, "<mail>.report-due" beside the mail keeps
// it over a stop or a crash: the reason, the status and whether the mail was given up. Its
// age counts from when it was due, not from the mail's.
class CParkedReportJob : public IAnswerJob {
public:
    CParkedReportJob(const char* path, const char* reason, const char* status, const char* errorDir, bool givenUp,
                     std::int64_t due)
        : m_strPath(path), m_strReason(reason), m_strStatus(status), m_strErrorDir(errorDir), m_bGivenUp(givenUp),
          m_nFileTime(due) {}
    // The job the note at notePath keeps; null (the note removed) when it keeps none.
    static std::unique_ptr<CParkedReportJob> Read(const KVL::CString& notePath, const char* errorDir);

    AnswerResult Run() override {
        if (!KVL::CFile::Exists(m_strPath)) {
            RemoveNote();
            return AnswerResult::done;
        }
        bool first = !m_bTried;
        m_bTried = true;
        // Once the runs hold the reports, each removes the note before it is tried.
        AnswerResult result = BeginParkedReport(m_strPath, m_strReason, m_strStatus, m_strErrorDir, m_bGivenUp);
        if (result != AnswerResult::later) {
            RemoveNote();
            return result;
        }
        if (first)
            KVL::GetLogger().Warning("delivery report for \"%s\" not begun for now (the mail not read or its "
                                     "transcript not written), tried again later",
                                     m_strPath.GetBuffer());
        else
            KVL::GetLogger().Warning("delivery report for \"%s\" still not begun, tried again later",
                                     m_strPath.GetBuffer());
        return result;
    }
    bool GiveUp(const char* why) override {
        RemoveNote();
        KVL::GetLogger().Error("no delivery report for \"%s\": %s", m_strPath.GetBuffer(), why);
        return true;
    }
    void PutOff() override { WriteNote(); }
    // Written before the first try, so that a stop or a crash while it runs loses nothing.
    void WriteNote() {
        if (m_bNoted) return;
        KVL::CString note = m_strPath + kReportNoteSuffix;
        if (WriteAnswerNote(note, {m_strReason.GetBuffer(), m_strStatus.GetBuffer(), m_bGivenUp ? "given up" : "refused"})) {
            m_bNoted = true;
            return;
        }
        KVL::GetLogger().Warning("\"%s\" not written (%s): the delivery report it would keep waits until the next stop",
                                 note.GetBuffer(), std::strerror(errno));
    }
    const KVL::CString& GetKey() const override { return m_strPath; }
    std::int64_t GetFileTime() const override { return m_nFileTime; }

private:
    void RemoveNote() {
        if (!m_bNoted) return;
        RemoveReportNote(m_strPath);
        m_bNoted = false;
    }

    KVL::CString m_strPath, m_strReason, m_strStatus, m_strErrorDir;
    bool m_bGivenUp;
    bool m_bTried = false;
    bool m_bNoted = false;
    std::int64_t m_nFileTime;
};

std::unique_ptr<CParkedReportJob> CParkedReportJob::Read(const KVL::CString& notePath, const char* errorDir) {
    KVL::CString path = notePath.Left(notePath.GetLength() - static_cast<unsigned>(std::strlen(kReportNoteSuffix)));
    std::vector<std::string> lines;
    std::int64_t time = 0;
    bool whole = ReadAnswerNote(notePath, 3, lines, time) && (lines[2] == "given up" || lines[2] == "refused") &&
                 lines[1].find_first_not_of("0123456789.") == std::string::npos;
    // Its mail gone, or its runs made before a crash took the note away: nothing is left to begin.
    bool begun = false;
    for (ReportKind kind : {ReportKind::sender, ReportKind::postmaster})
        begun = begun || KVL::CFile::Exists(ReportRunName(path, kind) + ".err");
    if (!whole || begun || !KVL::CFile::Exists(path)) {
        if (!whole) KVL::GetLogger().Warning("\"%s\" keeps no delivery report, removed", notePath.GetBuffer());
        ::unlink(notePath);
        return nullptr;
    }
    auto job = std::make_unique<CParkedReportJob>(path, lines[0].c_str(), lines[1].c_str(), errorDir,
                                                  lines[2] == "given up", time);
    job->m_bNoted = true;
    return job;
}

}  // namespace

void ReportParkedMail(const char* path, const char* reason, const char* status, const char* errorDir, bool givenUp) {
    if (KVL::GetConfig().GetInt("Bounce.Disable", 0) != 0) return;
    // The job is made and noted before anything of it is tried: whatever fails, it waits.
    auto job = std::make_unique<CParkedReportJob>(path, reason, status, errorDir, givenUp, KVL::CTime().GetTime());
    job->WriteNote();
    AnswerJobs jobs;
    jobs.push_back(std::move(job));
    GetReportQueue().RunHere(std::move(jobs));
}

bool RemoveReportNote(const char* path) {
    KVL::CString note = KVL::CString(path) + kReportNoteSuffix;
    // Looked for first: a read-only folder refuses to remove even what is not there.
    struct stat status {};
    if (::lstat(note, &status) != 0 && errno == ENOENT) return true;
    return ::unlink(note) == 0 || errno == ENOENT;
}

void FindParkedReports(const char* errorDir, const std::function<void(std::unique_ptr<IAnswerJob>)>& found) {
    std::vector<KVL::CString> notes = ListAnswerNotes(errorDir, kReportNoteSuffix, "delivery reports to begin");
    for (const KVL::CString& note : notes)
        if (auto job = CParkedReportJob::Read(note, errorDir)) found(std::move(job));
}

void ParkEmptyFile(CQueueSettle& settle, const char* name, const char* folder, const char* errorDir,
                   const char* kind) {
    KVL::CString path = KVL::CFile::CombinePath(name, folder);
    if (settle.Look(name, path.GetBuffer()) != CQueueSettle::State::still) return;
    struct stat status {};
    if (::lstat(path, &status) != 0 || status.st_size != 0) return;  // gone, or written meanwhile
    try {
        KVL::CString parked = ParkInErrorFolder(path, name, errorDir);
        KVL::GetLogger().Error("%s file '%s' is empty, placing in error as \"%s\"", kind, path.GetBuffer(),
                               parked.GetBuffer());
    } catch (const KVL::CFileException& e) {
        LogCaughtException(e, "ParkedMail", __LINE__);
    }
}
