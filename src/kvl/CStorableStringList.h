// A list file: one entry a line with "#" comments, held as a thread-safe string list.
// The file's lines are remembered, so a save keeps comments, blank lines and order,
// drops removed entries and appends new ones.
#pragma once
#include <functional>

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

    // The entries of the list file at path as Load reads them (comments gone, trimmed, no
    // empty ones), each handed to take in turn and none kept: for a file too large to hold
    // twice. flags are further open flags (CFile::modeOneName); false with errno set when
    // the file cannot be opened (as Load).
    static bool ForEachEntry(const char* path, int flags, const std::function<void(const CSimpleString&)>& take);

protected:
    // The entry of a line: the text before "#", trimmed when trim is set.
    static CSimpleString EntryOf(const CSimpleString& line, bool trim);
    // Called for each non-empty entry while loading; false drops it; may rewrite it.
    virtual bool ValidateEntry(CSimpleString& entry);

    void ReadLine(CSimpleString& line, CList<CSimpleString>& entries, CList<CSimpleString>& lines) override;
    void WriteEntries(CBufferedStreamWriter& writer) override;

    // Trim entries when loading and saving; a derived class may clear it.
    bool m_bTrim;
};

}  // namespace KVL
