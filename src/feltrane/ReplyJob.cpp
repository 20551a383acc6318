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

#include "AnswerNote.h"
#include "DeliveryPrograms.h"
#include "ParkedMail.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CTime.h"

namespace {

const char* const kNoteSuffix = ".reply";

// The note's lines: the mail, the template, the reply's file, the account folder.
constexpr std::size_t kNoteLines = 4;

}  // namespace

CReplyJob::CReplyJob(const char* mailPath, const char* templatePath, const char* outputPath, const char* folder)
    : m_strMail(mailPath), m_strTemplate(templatePath), m_strOutput(outputPath), m_strFolder(folder),
      m_nFileTime(KVL::CTime().GetTime()) {}

std::unique_ptr<CReplyJob> CReplyJob::Read(const char* notePath) {
    std::vector<std::string> lines;
    std::int64_t time = 0;
    bool read = ReadAnswerNote(notePath, kNoteLines, lines, time);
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
    bool whole = read && note.size() > std::strlen(kNoteSuffix);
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
    job->m_nFileTime = time;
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
    KVL::CString note = m_strOutput + kNoteSuffix;
    if (WriteAnswerNote(note, {m_strMail.GetBuffer(), m_strTemplate.GetBuffer(), m_strOutput.GetBuffer(),
                               m_strFolder.GetBuffer()})) {
        m_strNote = note;
        return;
    }
    // The disk that took no reply takes no note either (nor does a path with a line end
    // hold in one): the reply waits in memory.
    KVL::GetLogger().Warning("\"%s\" not written (%s): the automatic reply it would name waits until the next stop",
                             note.GetBuffer(), std::strerror(errno));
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
    std::vector<KVL::CString> notes = ListAnswerNotes(queueDir, kNoteSuffix, "automatic replies");
    for (const KVL::CString& note : notes)
        if (auto job = CReplyJob::Read(note)) found(std::move(job));
}
