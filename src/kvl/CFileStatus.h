// A file's times, size and attribute bits.
#pragma once
#include <sys/stat.h>

#include <cstdint>

#include "kvl/CTime.h"

namespace KVL {

class CFileStatus {
public:
    enum : std::uint8_t {
        attrReadOnly = 0x01,
        attrHidden = 0x02,
        attrSystem = 0x04,
        attrVolume = 0x08,
        attrDirectory = 0x10,
        attrArchive = 0x20,
        attrDevice = 0x40,
    };

    CFileStatus() : m_timeCreated(0), m_timeModified(0), m_timeAccessed(0), m_nSize(0), m_nAttributes(0) {}

    CTime m_timeCreated;
    CTime m_timeModified;
    CTime m_timeAccessed;
    std::uint64_t m_nSize;
    std::uint8_t m_nAttributes;
    // Exact identity of the file's content version: modification time to the
    // nanosecond and inode, so a change inside one second is still seen.
    std::int64_t m_nModifiedNanos = 0;
    std::uint64_t m_nInode = 0;
};

// What tells one version of a file from the next: a change in place or a rename over it
// moves at least one of these. All 0 for a file that is not there.
struct CFileStamp {
    std::uint64_t nInode = 0;
    std::int64_t nSize = 0;
    std::int64_t nModifiedNs = 0;
    std::int64_t nChangedNs = 0;

    static CFileStamp Of(const struct stat& st);
    static CFileStamp Of(const char* path);
    bool operator==(const CFileStamp&) const = default;
};

// Which file stands at a path: another one there (a folder renamed away and another put in
// its place, a link at the path set elsewhere, a disk mounted over it) has another
// identity. All 0 when nothing is there.
struct CFileIdentity {
    std::uint64_t nDevice = 0;
    std::uint64_t nInode = 0;

    // Of what the path leads to, a link at it followed.
    static CFileIdentity Of(const char* path);
    bool operator==(const CFileIdentity&) const = default;
};

}  // namespace KVL
