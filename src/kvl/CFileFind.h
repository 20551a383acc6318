// Folder search: the entries of one folder whose names match a "*"/"?" pattern
// ("folder/*.eml"); "*.*" means every entry. Names match case-sensitively.
#pragma once
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>

#include "kvl/CSimpleString.h"
#include "kvl/CTime.h"

namespace KVL {

class CFileFind {
public:
    explicit CFileFind(const char* pattern);
    // The entries of the folder open at folder (kept open by the caller) whose names match
    // mask ("*.eml"): the folder held, whatever its path names by now.
    CFileFind(int folder, const char* mask);
    ~CFileFind() { Close(); }
    CFileFind(const CFileFind&) = delete;
    CFileFind& operator=(const CFileFind&) = delete;

    // The next matching entry; false when there is none (also when nothing matches at
    // all). A missing folder raises (system error 3). "." and ".." come back like any
    // other entry.
    bool FindNext();
    void Close();

    // Name of the current entry, without its folder.
    CSimpleString GetFileName() const { return m_strName; }
    // Attribute bits of CFileStatus (0x10 folder, 0x01 read-only, 0x40 device); a
    // symbolic link is reported as a plain entry and never as a folder.
    std::uint8_t GetAttributes() const { return m_nAttributes; }
    bool IsDirectory() const { return (m_nAttributes & 0x10) != 0; }
    // A regular file itself: no symbolic link, folder, FIFO, socket or device.
    bool IsRegular() const { return m_bRegular; }
    std::uint64_t GetFileSize() const { return m_nSize; }
    CTime GetLastWriteTime() const { return m_timeModified; }
    // What tells one version of a file from another: inode, and the modification and
    // status change times to the nanosecond.
    std::uint64_t GetInode() const { return m_nInode; }
    std::int64_t GetModifiedNs() const { return m_nModifiedNs; }
    std::int64_t GetChangedNs() const { return m_nChangedNs; }

private:
    CSimpleString m_strPattern;
    int m_nFolder = AT_FDCWD;   // what m_strFolder is relative to
    CSimpleString m_strFolder;
    CSimpleString m_strMask;
    DIR* m_hFind;
    bool m_bDone;
    CSimpleString m_strName;
    std::uint8_t m_nAttributes;
    bool m_bRegular = false;
    std::uint64_t m_nSize;
    CTime m_timeModified;
    std::uint64_t m_nInode = 0;
    std::int64_t m_nModifiedNs = 0;
    std::int64_t m_nChangedNs = 0;
};

}  // namespace KVL
