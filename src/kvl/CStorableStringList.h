// A list file: one entry a line with "#" comments, held as a thread-safe string list.
// The file's lines are remembered, so a save keeps comments, blank lines and order,
// drops removed entries and appends new ones.
#pragma once
#include <atomic>

#include "kvl/CFileStatus.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CTime.h"

namespace KVL {

class CStorableStringList : public CList<CSimpleString> {
public:
    CStorableStringList();
    ~CStorableStringList() override;

    void OnModified() override { m_bModified = true; }

    // Reads path into a new list and puts it in place under the list's lock; false when
    // the file cannot be opened or a hook refuses (the old entries then stay).
    bool Load(const char* path);
    // Writes "<path>.tmp", syncs it and renames it over path (null: the loaded path);
    // with backup the old file is kept as "<path>.bak". False when the temporary file
    // cannot be made or a rename fails (logged); write errors raise.
    bool Save(const char* path = nullptr, bool backup = false);
    bool IsModified() const;
    bool ReloadIfModified();

    const CSimpleString& GetPath() const { return m_strPath; }
    bool IsLoaded() const { return m_bLoaded; }
    bool HasChanges() const { return m_bModified; }

protected:
    // Called for each non-empty entry while loading; false drops it; may rewrite it.
    virtual bool ValidateEntry(CSimpleString& entry);
    virtual bool OnBeforeLoad() { return true; }
    // After the new entries are in place; the result is ignored.
    virtual bool OnAfterLoad() { return true; }
    // With the file open, before the first line (the old entries are still in place).
    virtual bool OnBeforeRead() { return true; }
    // After the new entries are in place; false makes Load return false.
    virtual bool OnAfterRead() { return true; }

    CSimpleString m_strPath;
    CList<CSimpleString> m_lstLines;
    CTime m_timeFile;
    std::atomic<bool> m_bLoaded;
    std::atomic<bool> m_bModified;
    // Trim entries when loading and saving; a derived class may clear it.
    bool m_bTrim;
    CFileStatus m_statusFile;
};

}  // namespace KVL
