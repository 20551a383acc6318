// A number map file: lines of "number: number" held as a thread-safe map of unsigned
// 32-bit numbers, saved in place like the other storable files.
#pragma once
#include "kvl/CHashMap.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableContainer.h"

namespace KVL {

// Load, Save, IsModified, ReloadIfModified and the load hooks come from
// CStorableContainer, as for CStorableStringHash.
class CStorableUINTHash : public CStorableContainer<CHashMap<unsigned, unsigned>> {
public:
    CStorableUINTHash();
    ~CStorableUINTHash() override;

    // atol of text taken as unsigned: digits with an optional sign, anything else 0.
    static unsigned ParseNumber(const char* text);

protected:
    // Called for each new pair while loading; false drops the pair and its line.
    virtual bool ValidatePair(unsigned key, unsigned value);

    void ReadLine(CSimpleString& line, CHashMap<unsigned, unsigned>& table, CList<CSimpleString>& lines) override;
    void WriteEntries(CBufferedStreamWriter& writer) override;

    bool m_bKeepComments;
    char m_chSeparator;
};

}  // namespace KVL
