// The copies of one accepted mail in the queue (or quarantine) folder: one file per
// recipient, stored all together or not at all.
#pragma once
#include <memory>
#include <vector>

#include "common/Message.h"
#include "kvl/CFile.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

// A copy is written and synced first as a file without a name in the queue folder; only
// when every copy is on disk do they get their final ".eml" names (a hard link each), and
// the folder is synced. A crash before that leaves nothing behind; the client got no 250
// and sends the mail again. A file system that cannot link a file without a name gets
// named staging files instead: ".rcv", which the delivery agent and the queue scan
// ignore, renamed to ".eml"; the next server removes those a crash left.
class CQueueFiles {
public:
    // Suffix of a named copy not yet handed over.
    static constexpr const char* kStagingSuffix = ".rcv";
    enum class EStaging {
        Auto,   // files without a name where the folder's file system allows them
        Named,  // always ".rcv" staging files
    };

    CQueueFiles(const char* folder, bool shortNames, EStaging staging = EStaging::Auto);
    // Removes whatever was not committed.
    ~CQueueFiles();
    CQueueFiles(const CQueueFiles&) = delete;
    CQueueFiles& operator=(const CQueueFiles&) = delete;

    // Writes one copy (envelope lines first) and syncs it; false (logged, errno set) on
    // failure.
    bool Stage(const CMail& mail);
    // Gives every staged copy its final name and syncs the folder; false when one could
    // not be named, and then no copy stays. The final paths are in GetPaths().
    bool Commit();
    // Removes every copy of this mail.
    void Abort();
    const KVL::CStringList& GetPaths() const { return m_lstFinal; }
    int GetCount() const {
        return m_lstStaged.GetCount() + static_cast<int>(m_unnamed.size()) + m_lstFinal.GetCount();
    }

    // Removes the ".rcv" files a crashed server left in folder (once per folder and
    // process, before the first copy is staged there).
    static void RemoveStale(const char* folder);

private:
    bool StageNamed(const CMail& mail);
    bool StageUnnamed(const CMail& mail);
    bool CommitNamed();
    bool CommitUnnamed();

    KVL::CString m_strFolder;
    bool m_bShortNames;
    EStaging m_staging;
    bool m_bChecked = false;     // whether the folder takes files without a name is known
    bool m_bUnnamed = false;
    KVL::CStringList m_lstStaged;  // staging paths, in the order of the copies
    std::vector<std::unique_ptr<KVL::CFile>> m_unnamed;  // synced copies without a name
    KVL::CStringList m_lstFinal;   // final paths of the copies already named
};
