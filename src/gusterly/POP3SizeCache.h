// The octets RETR sends for each mail file of a maildrop, kept between logins in the file
// "pop3.sizes" of the account folder, so that a login reads only the mails that are new or
// changed. An entry counts only for the same name, inode, file size, modification and
// status change time; a missing, foreign or damaged file is ignored as a whole.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvl/CFileStatus.h"
#include "kvl/CSimpleString.h"

// The version of a mail file an entry is for.
using SPOP3FileKey = KVL::CFileStamp;

class CPOP3SizeCache {
public:
    static constexpr const char* kFileName = "pop3.sizes";
    // A file changed less than this long before it was counted may still change within
    // the same time stamp: its count is not kept.
    static constexpr std::int64_t kSettleNs = 2'000'000'000;

    // The cache of the account folder open at folderHandle, whose path is folder.
    CPOP3SizeCache(const char* folder, int folderHandle);

    // Reads the cache file of the folder; leaves the cache empty when there is none or it
    // is not whole and sound.
    void Load();
    // The octets of the file when an entry with that name has the same key; marks the
    // entry as still wanted.
    bool Find(std::string_view name, const SPOP3FileKey& key, std::int64_t& octets);
    // Remembers a file counted now; startedNs is the wall-clock time before it was read.
    void Add(std::string_view name, const SPOP3FileKey& key, std::int64_t octets, std::int64_t startedNs);
    // Writes the cache file anew (under a temporary name, then renamed over it) when an
    // entry was added or one was not wanted by this login; a failure only costs speed.
    void Save();

    // The cache file's path.
    KVL::CString GetPath() const;

private:
    struct Entry {
        std::string_view name;  // in m_text
        SPOP3FileKey key;
        std::int64_t nOctets;
        bool bWanted;
    };
    struct Added {
        std::string name;
        SPOP3FileKey key;
        std::int64_t nOctets;
    };

    bool Parse();

    KVL::CString m_strFolder;
    int m_fdFolder;
    std::string m_text;            // the file as read; loaded entries point into it
    std::vector<Entry> m_entries;  // loaded, sorted by name
    std::vector<Added> m_added;
};
