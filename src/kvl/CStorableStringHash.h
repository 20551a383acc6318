// A text file of "key: value" lines held as a thread-safe string map. The file's lines
// are remembered, so a save rewrites the file in its old order with its comments,
// changing only the values, dropping removed keys and appending new ones.
#pragma once
#include <atomic>

#include "kvl/CFileStatus.h"
#include "kvl/CHashMap.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CTime.h"

namespace KVL {

class CStorableStringHash : public CHashMap<CSimpleString, CSimpleString> {
public:
    CStorableStringHash();
    ~CStorableStringHash() override;

    void OnModified() override { m_bModified = true; }

    // Reads path into a new table and swaps it in under the map's lock, so a lookup
    // during a reload sees the old table or the new one, never a partial one. False
    // when the file cannot be opened or a hook refuses (the old table then stays);
    // a read error raises CFileException and also leaves the old table.
    bool Load(const char* path);
    // Writes "<path>.tmp", syncs it and renames it over path (null: the loaded path);
    // with backup the old file is kept as "<path>.bak". False when the temporary file
    // cannot be made or the rename fails (logged); write errors raise.
    bool Save(const char* path = nullptr, bool backup = false);
    // True when the file changed since the last Load or Save; false when it cannot be
    // read (for example deleted).
    bool IsModified() const;
    // Loads the file again when IsModified; true when it did and the load succeeded.
    bool ReloadIfModified();

    const CSimpleString& GetPath() const { return m_strPath; }
    bool IsLoaded() const { return m_bLoaded; }
    bool HasChanges() const { return m_bModified; }
    CTime GetFileTime() const { return m_timeFile; }

protected:
    // Called for each new pair while loading; false drops the pair and its line. May
    // rewrite key and value.
    virtual bool ValidatePair(CSimpleString& key, CSimpleString& value);
    // Before the file is opened; false makes Load return false.
    virtual bool OnBeforeLoad() { return true; }
    // After the new table is in place; the result is ignored.
    virtual bool OnAfterLoad() { return true; }
    // With the file open, before the first line (the old table is still in place);
    // false makes Load return false.
    virtual bool OnBeforeRead() { return true; }
    // After the new table is in place; false makes Load return false.
    virtual bool OnAfterRead() { return true; }

    // The key as it is written: in quotes when it holds the separator.
    CSimpleString WrittenKey(const CSimpleString& key) const;

    CSimpleString m_strPath;
    CList<CSimpleString> m_lstLines;
    CTime m_timeFile;
    std::atomic<bool> m_bLoaded;
    std::atomic<bool> m_bModified;
    bool m_bKeepComments;
    char m_chSeparator;
    char m_chQuoteOpen;
    char m_chQuoteClose;
    CFileStatus m_statusFile;
};

}  // namespace KVL
