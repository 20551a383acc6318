// A list file: one entry a line with "#" comments, held as a thread-safe string list.
// The file's lines are remembered, so a save keeps comments, blank lines and order,
// drops removed entries and appends new ones.
#pragma once
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableContainer.h"

namespace KVL {

// Load, Save, IsModified, ReloadIfModified and the load hooks come from
// CStorableContainer: a load puts the new entries in place under the list's lock.
class CStorableStringList : public CStorableContainer<CList<CSimpleString>> {
public:
    CStorableStringList();
    ~CStorableStringList() override;

protected:
    // Called for each non-empty entry while loading; false drops it; may rewrite it.
    virtual bool ValidateEntry(CSimpleString& entry);

    void ReadLine(CSimpleString& line, CList<CSimpleString>& entries, CList<CSimpleString>& lines) override;
    void WriteEntries(CBufferedStreamWriter& writer) override;

    // Trim entries when loading and saving; a derived class may clear it.
    bool m_bTrim;
};

}  // namespace KVL
