// CFolderTimes: one 64-bit digest of the folder's stamp and its entries' stamps.
#include "kvl/CFolderTimes.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace KVL {

namespace {

// Folds the bytes into the digest one at a time, so the result depends on their order as well as
// their values.
void Mix(std::uint64_t& digest, const void* data, std::size_t size) {
    // FNV-1a: enough to tell one set of times from the next.
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        digest ^= bytes[i];
        digest *= 1099511628211ull;
    }
}

// Each stamp field goes in on its own, so a file replaced under the same name, or rewritten at the
// same size, still alters the digest.
void MixStamp(std::uint64_t& digest, const CFileStamp& stamp) {
    Mix(digest, &stamp.nInode, sizeof stamp.nInode);
    Mix(digest, &stamp.nSize, sizeof stamp.nSize);
    Mix(digest, &stamp.nModifiedNs, sizeof stamp.nModifiedNs);
    Mix(digest, &stamp.nChangedNs, sizeof stamp.nChangedNs);
}

bool EndsWith(const char* name, const CSimpleString& suffix) {
    std::size_t n = std::strlen(name), s = suffix.GetLength();
    return s == 0 || (n >= s && std::strcmp(name + n - s, suffix) == 0);
}

}  // namespace

// m_nLast is taken here, so the first Changed compares against the state at construction.
CFolderTimes::CFolderTimes(const char* folder, const char* suffix, EEntries entries)
    : m_strFolder(folder ? folder : ""), m_strSuffix(suffix ? suffix : ""), m_entries(entries), m_nLast(Take()) {}

// m_nLast is replaced on every call, so one change is reported by one call only.
bool CFolderTimes::Changed() {
    std::uint64_t now = Take();
    bool changed = now != m_nLast;
    m_nLast = now;
    return changed;
}

std::uint64_t CFolderTimes::Take() const {
    std::uint64_t digest = 14695981039346656037ull;
    // With no folder name this is the bare FNV-1a start value, the same on every call, so Changed
    // stays false.
    if (m_strFolder.IsEmpty()) return digest;
    MixStamp(digest, CFileStamp::Of(m_strFolder));
    DIR* dir = opendir(m_strFolder);
    // An unreadable or vanished folder leaves only its own stamp in the digest.
    if (dir == nullptr) return digest;
    // Entries mix into a copy, so digest still holds the folder alone if the limit is passed.
    std::uint64_t entries = digest;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Names starting with a dot never count, and neither do . and .., which also start with
        // one.
        if (entry->d_name[0] == '.' || !EndsWith(entry->d_name, m_strSuffix)) continue;
        if (++count > kMaxEntries) break;
        // The terminating zero goes in too, so the entries "ab","c" and "a","bc" mix differently.
        Mix(entries, entry->d_name, std::strlen(entry->d_name) + 1);
        if (m_entries == EEntries::Names) {
            // The same name for another file (removed and made again) is a change too.
            Mix(entries, &entry->d_ino, sizeof entry->d_ino);
            continue;
        }
        struct stat st;
        // An entry removed between readdir and fstatat keeps only its name in the digest; a link
        // is stamped itself, not its target.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        MixStamp(entries, CFileStamp::Of(st));
    }
    closedir(dir);
    // With 257 matching entries the loop stops at the 257th, and the folder-only digest is
    // returned.
    return count > kMaxEntries ? digest : entries;
}

}  // namespace KVL
