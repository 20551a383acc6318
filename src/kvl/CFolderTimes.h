// What a change monitor falls back to when the system grants it no watch: the folder's own
// times, and those of its entries while they are few, compared between two polls.
#pragma once
#include <cstdint>

#include "kvl/CFileStatus.h"
#include "kvl/CSimpleString.h"

namespace KVL {

class CFolderTimes {
public:
    // What of the entries counts: their times as well (a file written in place), or their
    // names alone (a folder of folders, whose contents are of no concern: a spool folder,
    // whose account folders' times move with every mail).
    enum class EEntries { Times, Names };

    // suffix: only entries whose names end in it are looked at (null or empty: all).
    explicit CFolderTimes(const char* folder = nullptr, const char* suffix = nullptr,
                          EEntries entries = EEntries::Times);

    // Takes the times afresh; true when they differ from the ones taken before.
    bool Changed();

    // Beyond this many entries only the folder's times are compared: large folders are
    // mail folders, whose files appear by rename and so change the folder's times.
    static constexpr int kMaxEntries = 256;

private:
    std::uint64_t Take() const;

    CSimpleString m_strFolder;
    CSimpleString m_strSuffix;
    EEntries m_entries;
    std::uint64_t m_nLast;
};

}  // namespace KVL
