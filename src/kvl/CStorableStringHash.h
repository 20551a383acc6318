// A text file of "key: value" lines held as a thread-safe string map. The file's lines
// are remembered, so a save rewrites the file in its old order with its comments,
// changing only the values, dropping removed keys and appending new ones.
#pragma once
#include "kvl/CHashMap.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableContainer.h"
#include "kvl/CTime.h"

namespace KVL {

// Load, Save, IsModified, ReloadIfModified and the load hooks come from
// CStorableContainer: a load swaps a whole new table in under the map's lock.
class CStorableStringHash : public CStorableContainer<CHashMap<CSimpleString, CSimpleString>> {
public:
    CStorableStringHash();
    ~CStorableStringHash() override;

    CTime GetFileTime() const { return m_timeFile; }

protected:
    // Called for each new pair while loading; false drops the pair and its line. May
    // rewrite key and value.
    virtual bool ValidatePair(CSimpleString& key, CSimpleString& value);

    // Splits the text of a line (its comment cut off) into key and value, both trimmed;
    // false when it holds no pair. Quotes at the start quote the whole key, so that it
    // may hold the separator. Load and Save both read a line's key here.
    virtual bool SplitPair(const CSimpleString& text, CSimpleString& key, CSimpleString& value) const;

    // Called for a line whose key an earlier line of the file gave: the earlier one counts,
    // this one is dropped. text is the line without its comment.
    virtual void OnRepeatedKey(const CSimpleString& key, const CSimpleString& text);

    // The key as it is written: in quotes when it holds the separator.
    CSimpleString WrittenKey(const CSimpleString& key) const;

    void ReadLine(CSimpleString& line, CHashMap<CSimpleString, CSimpleString>& table,
                  CList<CSimpleString>& lines) override;
    void WriteEntries(CBufferedStreamWriter& writer) override;

    bool m_bKeepComments;
    char m_chSeparator;
    char m_chQuoteOpen;
    char m_chQuoteClose;
};

}  // namespace KVL
