// The queue files of one job of a list program (the copies of a post, the answers to one
// command) reach the queue all together or not at all. They are written into a folder of
// their own, "<queue>/.batches/<batch>", which the delivery agent does not read, and moved
// into the queue only once every one is whole there. A run that stops midway leaves its
// batch for the next run of a list program to finish: one whose files were all written goes
// into the queue, any other is removed, so a job run again sends each mail once.
#pragma once
#include <memory>
#include <vector>

#include "kvl/CFolderLock.h"
#include "kvl/CSimpleString.h"

class CQueueBatch {
public:
    // What a batch is for: the post record that may take the post's Message-ID for it (the
    // record forgets it again when the batch is undone), and the mail file the job serves.
    struct SJob {
        KVL::CString strRecordPath;
        KVL::CString strMessageId;
        KVL::CString strMailPath;
        bool operator==(const SJob& other) const;
    };
    // The folder of the batches in the queue folder.
    static constexpr const char* kFolderName = ".batches";

    // How a commit ended.
    enum class ECommit {
        queued,     // every file is in the queue
        notQueued,  // none is: the batch could not be marked whole (still open: Abandon it)
        partly,     // marked whole, but some files could not be moved: the next run moves them
    };

    explicit CQueueBatch(const char* queueFolder);
    // An open batch is abandoned; one committed is left for the next run when files are
    // still in it, removed otherwise.
    ~CQueueBatch();
    CQueueBatch(const CQueueBatch&) = delete;
    CQueueBatch& operator=(const CQueueBatch&) = delete;

    // Makes the batch's folder, holds its lock for the run and notes the job; false (errno
    // set, the reason logged) when that cannot be done.
    bool Open(const SJob& job);
    // The post record took the job's Message-ID: a batch undone from now on has it forgotten.
    bool MarkTaken();
    // Where the batch holds a queue file of that name while it is open.
    KVL::CString PathOf(const char* name) const;
    // A file was written at PathOf(name).
    void Add(const char* name) { m_names.emplace_back(name); }
    // Marks the batch whole (the point from which it goes into the queue whatever happens),
    // then moves its files into the queue under their names (another one, logged, where a
    // file took a name meanwhile).
    ECommit Commit();
    // Removes the files written and the folder: nothing reaches the queue.
    void Abandon();
    // Removes a batch whose files are all in the queue (after the job's last step).
    void Close();

    const KVL::CString& GetFolder() const { return m_strFolder; }
    std::size_t GetCount() const { return m_names.size(); }

    // Finishes the batches of runs that stopped midway (those whose lock nobody holds): a
    // whole one goes into the queue, any other is removed, the Message-ID its record took
    // forgotten. The jobs of the whole ones are returned.
    static std::vector<SJob> Recover(const char* queueFolder);

private:
    enum class EState { none, open, taken, whole };
    bool MarkState(EState state);

    KVL::CString m_strQueue;
    KVL::CString m_strFolder;
    std::unique_ptr<KVL::CFolderLock> m_pLock;
    EState m_state = EState::none;
    std::vector<KVL::CString> m_names;
};
