// The queue files of one job of a list program (the copies of a post, the answers to one
// command) reach the queue all together or not at all. They are written into a folder of
// their own, "<queue>/.batches/<batch>", which the delivery agent does not read, synced
// together and moved into the queue only once every one is whole there. A run that stops
// midway leaves its batch for the next run of a list program to finish: one whose files were
// all written goes into the queue, any other is removed, so a job run again sends each mail
// once. The post record names the batch its Message-ID was taken for: the two are one state.
#pragma once
#include <memory>
#include <vector>

#include "kvl/CFolderLock.h"
#include "kvl/CSimpleString.h"

class CQueueBatch {
public:
    // What a batch is for: the post record that may take the post's Message-ID for it (the
    // record forgets it again when the batch is undone, and counts it only while the batch
    // is not left undone), and the mail file the job serves.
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
    // still in it, removed otherwise. Never raises: it runs while an exception unwinds.
    ~CQueueBatch();
    CQueueBatch(const CQueueBatch&) = delete;
    CQueueBatch& operator=(const CQueueBatch&) = delete;

    // Makes the batch's folder, holds its lock for the run and notes the job; false (errno
    // set, the reason logged) when that cannot be done.
    bool Open(const SJob& job);
    // Where the batch holds a queue file of that name while it is open. Nobody else reads
    // the folder before the commit: a file is written there without a lock or a sync of its own.
    KVL::CString PathOf(const char* name) const;
    // A file was written at PathOf(name).
    void Add(const char* name) { m_names.emplace_back(name); }
    // Syncs the files written, marks the batch whole (the point from which it goes into the
    // queue whatever happens), then moves its files into the queue under their names
    // (another one, logged, where a file took a name meanwhile).
    ECommit Commit();
    // Removes the files written and the folder, the Message-ID the record took for the
    // batch forgotten first: nothing reaches the queue. When the record cannot forget it,
    // the folder stays (undone) for the next run, and the record does not count the mail.
    void Abandon();
    // Removes a batch whose files are all in the queue (after the job's last step).
    void Close();

    const KVL::CString& GetFolder() const { return m_strFolder; }
    std::size_t GetCount() const { return m_names.size(); }

    // Finishes the batches of runs that stopped midway (those whose lock nobody holds): a
    // whole one goes into the queue, any other is removed, the Message-ID its record took
    // forgotten. The jobs of the whole ones are returned.
    static std::vector<SJob> Recover(const char* queueFolder);
    // Whether folder holds a batch that a run left undone: there, not marked whole, and its
    // lock held by nobody.
    static bool IsUndone(const char* folder);

private:
    enum class EState { none, open, whole };
    bool MarkState(EState state);
    bool SyncFiles();
    // Lets the folder and its lock go.
    void Release();

    KVL::CString m_strQueue;
    KVL::CString m_strFolder;
    std::unique_ptr<KVL::CFolderLock> m_pLock;
    int m_nFolder = -1;  // the folder, open from the start: see SyncFiles
    EState m_state = EState::none;
    SJob m_job;
    std::vector<KVL::CString> m_names;
};
