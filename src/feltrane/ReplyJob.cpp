// CReplyJob: an account's automatic reply, run now or by the reply queue, and its note while
// it waits.
#include "ReplyJob.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DeliveryPrograms.h"
#include "ParkedMail.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"
#include "kvl/CTime.h"

namespace {

const char* const kNoteSuffix = ".reply";

// The note's lines: the mail, the template, the reply's file, the account folder.
constexpr std::size_t kNoteLines = 4;
// A note is a few paths long; anything longer is none.
constexpr std::size_t kMostNoteBytes = 16384;

bool WriteWhole(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

CReplyJob::CReplyJob(const char* mailPath, const char* templatePath, const char* outputPath, const char* folder)
    : m_strMail(mailPath), m_strTemplate(templatePath), m_strOutput(outputPath), m_strFolder(folder),
      m_nFileTime(KVL::CTime().GetTime()) {}

std::unique_ptr<CReplyJob> CReplyJob::Read(const char* notePath) {
    std::vector<std::string> lines;
    std::string text;
    int fd = ::open(notePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::size_t>(status.st_size) <= kMostNoteBytes) {
        text.resize(static_cast<std::size_t>(status.st_size));
        if (::read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.clear();
    }
    if (fd >= 0) ::close(fd);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    auto name = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    // A folder without the slashes at its end ("a//b/" is "a//b").
    auto bare = [](std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    };
    auto folder = [&bare](const std::string& path) {
        std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : bare(path.substr(0, slash + 1));
    };
    std::string note = name(notePath);
    bool whole = lines.size() == kNoteLines && start == text.size() && note.size() > std::strlen(kNoteSuffix);
    for (const std::string& line : lines) whole = whole && !line.empty() && line.find('\0') == std::string::npos;
    // The reply's file is the note's name without ".reply", beside it in the queue, and the
    // mail answered lies in the account folder named: a note renamed, moved or written by
    // hand to have another file read or written names none.
    whole = whole && name(lines[2]) == note.substr(0, note.size() - std::strlen(kNoteSuffix)) &&
            folder(lines[2]) == folder(notePath) && folder(lines[0]) == bare(lines[3]) &&
            lines[0].find("/../") == std::string::npos && lines[2].find("/../") == std::string::npos;
    if (!whole) {
        KVL::GetLogger().Warning("\"%s\" names no automatic reply, removed", notePath);
        ::unlink(notePath);
        return nullptr;
    }
    auto job = std::make_unique<CReplyJob>(lines[0].c_str(), lines[1].c_str(), lines[2].c_str(), lines[3].c_str());
    job->m_strNote = notePath;
    job->m_nFileTime = static_cast<std::int64_t>(status.st_mtime);
    return job;
}

void CReplyJob::RemoveNote() {
    if (m_strNote.IsEmpty()) return;
    ::unlink(m_strNote);
    m_strNote.Empty();
}

AnswerResult CReplyJob::Run() {
    // Fetched and deleted meanwhile: there is nothing to answer any more.
    if (!KVL::CFile::Exists(m_strMail)) {
        RemoveNote();
        return AnswerResult::done;
    }
    KVL::CStringList arguments;
    for (const char* argument : {m_strMail.GetBuffer(), "-t", m_strTemplate.GetBuffer(), "-o", m_strOutput.GetBuffer(),
                                 "-k", "-s"})
        arguments.AddTail(argument);
    CProgramEnd end = RunReplyProgram(arguments, m_strFolder, kAutoReplyTimeLimit);
    // Not answered for good (no sender to answer, a template missing): said by the program.
    if (end.result == AnswerResult::never)
        KVL::GetLogger().Warning("reply program ended with exit code %d on \"%s\"", end.exitCode, m_strMail.GetBuffer());
    if (end.result != AnswerResult::later) RemoveNote();
    return end.result == AnswerResult::later ? AnswerResult::later : AnswerResult::done;
}

bool CReplyJob::GiveUp(const char* why) {
    RemoveNote();
    KVL::GetLogger().Warning("automatic reply to \"%s\" not sent: %s", m_strMail.GetBuffer(), why);
    return true;
}

void CReplyJob::PutOff() {
    if (!m_strNote.IsEmpty()) return;
    std::string text;
    for (const KVL::CString* line : {&m_strMail, &m_strTemplate, &m_strOutput, &m_strFolder}) {
        // A path with a line end would make another note: such a reply waits in memory only.
        if (std::strchr(line->GetBuffer(), '\n') != nullptr) return;
        text += line->GetBuffer();
        text += '\n';
    }
    KVL::CString note = m_strOutput + kNoteSuffix;
    KVL::CString temp = note + ".tmp";
    int fd = KVL::CFile::CreateFresh(temp, O_WRONLY, 0600);
    bool written = fd >= 0 && WriteWhole(fd, text) && ::fsync(fd) == 0;
    int error = errno;
    if (fd >= 0) written = ::close(fd) == 0 && written;
    if (written && ::rename(temp, note) == 0) {
        m_strNote = note;
        return;
    }
    if (fd >= 0) ::unlink(temp);
    // The disk that took no reply takes no note either: the reply waits in memory.
    KVL::GetLogger().Warning("\"%s\" not written (%s): the automatic reply it would name waits until the next stop",
                             note.GetBuffer(), std::strerror(written ? errno : error));
}

void RunAutoReply(const char* mailPath, const char* templatePath, const char* outputPath, const char* accountFolder,
                  bool async) {
    auto job = std::make_unique<CReplyJob>(mailPath, templatePath, outputPath, accountFolder);
    if (async) {
        GetReplyQueue().Queue(std::move(job));
        return;
    }
    AnswerJobs jobs;
    jobs.push_back(std::move(job));
    GetReplyQueue().RunHere(std::move(jobs));
}

void FindReplyJobs(const char* queueDir, const std::function<void(std::unique_ptr<CReplyJob>)>& found) {
    std::vector<KVL::CString> notes;
    try {
        KVL::CFileFind find(KVL::CFile::CombinePath(KVL::CString("*") + kNoteSuffix, queueDir));
        while (find.FindNext())
            if (find.IsRegular()) notes.push_back(KVL::CFile::CombinePath(find.GetFileName(), queueDir));
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("automatic replies in \"%s\" not looked for: %s(SysError=%u)", queueDir, e.GetName(),
                               e.GetSysError());
        return;
    }
    for (const KVL::CString& note : notes)
        if (auto job = CReplyJob::Read(note)) found(std::move(job));
}
