// The automatic reply of an account (RunDuviz): the reply program writes it into the queue.
// One that cannot be written for now (a full disk, memory, the record of replies locked) is
// tried again at the local agent's pace; while it waits, "<queue>/r_<name>.eml.reply" names
// the mail, the template, the reply's file and the account folder, so that a restart finds
// it. The record of replies keeps it from going twice.
#pragma once
#include <functional>
#include <memory>

#include "AnswerQueue.h"
#include "kvl/CSimpleString.h"

class CReplyJob : public IAnswerJob {
public:
    CReplyJob(const char* mailPath, const char* templatePath, const char* outputPath, const char* folder);
    // The job a note "*.reply" describes; null (the note removed, with a warning) when it
    // names no job.
    static std::unique_ptr<CReplyJob> Read(const char* notePath);

    AnswerResult Run() override;
    bool GiveUp(const char* why) override;
    // Writes its note, once.
    void PutOff() override;
    const KVL::CString& GetKey() const override { return m_strOutput; }
    std::int64_t GetFileTime() const override { return m_nFileTime; }

private:
    void RemoveNote();

    KVL::CString m_strMail, m_strTemplate, m_strOutput, m_strFolder;
    KVL::CString m_strNote;  // empty while it has none
    std::int64_t m_nFileTime = 0;
};

// Runs "duviz <mail> -t <template> -o <output> -k -s" in the account folder: at once,
// waiting for it, unless async; then the reply queue's thread runs it. Either way one that
// cannot be written for now waits in the reply queue.
void RunAutoReply(const char* mailPath, const char* templatePath, const char* outputPath, const char* accountFolder,
                  bool async);

// The replies waiting in the queue folder at the agent's start, each handed to found.
void FindReplyJobs(const char* queueDir, const std::function<void(std::unique_ptr<CReplyJob>)>& found);
