// A number map file: lines of "number: number" held as a thread-safe map of unsigned
// 32-bit numbers, saved in place like the other storable files.
#pragma once
#include <atomic>

#include "kvl/CFileStatus.h"
#include "kvl/CHashMap.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CTime.h"

namespace KVL {

class CStorableUINTHash : public CHashMap<unsigned, unsigned> {
public:
    CStorableUINTHash();
    ~CStorableUINTHash() override;

    void OnModified() override { m_bModified = true; }

    // As CStorableStringHash::Load: a new table is swapped in whole.
    bool Load(const char* path);
    // As CStorableStringHash::Save.
    bool Save(const char* path = nullptr, bool backup = false);
    bool IsModified() const;
    bool ReloadIfModified();

    const CSimpleString& GetPath() const { return m_strPath; }
    bool IsLoaded() const { return m_bLoaded; }
    bool HasChanges() const { return m_bModified; }

    // atol of text taken as unsigned: digits with an optional sign, anything else 0.
    static unsigned ParseNumber(const char* text);

protected:
    // Called for each new pair while loading; false drops the pair and its line.
    virtual bool ValidatePair(unsigned key, unsigned value);
    virtual bool OnBeforeLoad() { return true; }
    virtual bool OnAfterLoad() { return true; }
    virtual bool OnBeforeRead() { return true; }
    virtual bool OnAfterRead() { return true; }

    CSimpleString m_strPath;
    CList<CSimpleString> m_lstLines;
    CTime m_timeFile;
    std::atomic<bool> m_bLoaded;
    std::atomic<bool> m_bModified;
    bool m_bKeepComments;
    char m_chSeparator;
    CFileStatus m_statusFile;
};

}  // namespace KVL
