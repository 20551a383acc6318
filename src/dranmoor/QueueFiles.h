// The copies of one accepted mail in the queue (or quarantine) folder: one file per
// recipient, stored all together or not at all.
#pragma once
#include "common/Message.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

// A copy is first written under a name ending ".rcv", which the delivery agent and the
// queue scan ignore, and synced; only when every copy is on disk are they renamed to their
// final ".eml" names. A crash before that leaves only ".rcv" files, which the next server
// removes; the client got no 250 and sends the mail again.
class CQueueFiles {
public:
    // Suffix of a copy not yet handed over.
    static constexpr const char* kStagingSuffix = ".rcv";

    CQueueFiles(const char* folder, bool shortNames);
    // Removes whatever was not committed.
    ~CQueueFiles();
    CQueueFiles(const CQueueFiles&) = delete;
    CQueueFiles& operator=(const CQueueFiles&) = delete;

    // Writes one copy (envelope lines first) and syncs it; false (logged) on failure.
    bool Stage(const CMail& mail);
    // Gives every staged copy its final name and syncs the folder; false when one could
    // not be moved, and then no copy stays. The final paths are in GetPaths().
    bool Commit();
    // Removes every copy of this mail.
    void Abort();
    const KVL::CStringList& GetPaths() const { return m_lstFinal; }
    int GetCount() const { return m_lstStaged.GetCount() + m_lstFinal.GetCount(); }

    // Removes the ".rcv" files a crashed server left in folder (once per folder and
    // process, before the first copy is staged there).
    static void RemoveStale(const char* folder);

private:
    KVL::CString m_strFolder;
    bool m_bShortNames;
    KVL::CStringList m_lstStaged;  // staging paths, in the order of the copies
    KVL::CStringList m_lstFinal;   // final paths of the copies already moved
};
