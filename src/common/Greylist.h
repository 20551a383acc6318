// Greylisting: the knownhosts table of client, sender and recipient combinations with the
// time each was first seen, the pass rule, what a session records, ageing and saving.
#pragma once
#include <atomic>
#include <cstdint>

#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableStringHash.h"

// The settings of one check or save, read from the configuration when needed.
struct CGreylistSettings {
    int nDelayMinutes = 1;   // Greylisting.Delay: how long a client must wait
    int nMaxMinutes = 1440;  // Greylisting.Max: how long the retry may take; age of an entry

    static CGreylistSettings FromConfig();
};

class CGreylist {
public:
    // Entries the table keeps at most; past it the oldest timed entries go at the next
    // save, so a flood of new combinations cannot exhaust memory.
    static constexpr int kMaxEntries = 100000;

    explicit CGreylist(int maxEntries = kMaxEntries) : m_nMaxEntries(maxEntries) {}
    CGreylist(const CGreylist&) = delete;
    CGreylist& operator=(const CGreylist&) = delete;

    // Reads the knownhosts file; false when it cannot be read (the table is then empty
    // and the path is still the one a save writes).
    bool Load(const char* path);

    // True when the combination passes. A refusal remembers the sender and the recipient
    // in the session's greylistFrom and greylistRcpt for Record.
    bool Check(const char* client, const char* sender, const char* recipient, std::int64_t timeStart,
               const CGreylistSettings& settings, KVL::CString& greylistFrom, KVL::CStringList& greylistRcpt);
    // Writes what a session learnt: first sightings, refreshed passes, aged-out entries.
    void Record(const char* client, const char* greylistFrom, const KVL::CStringList& greylistRcpt,
                std::int64_t timeStart, const CGreylistSettings& settings);
    // Ages the table, keeps it within its maximum size and writes it to path (null: the loaded
    // one) when it changed or force is set. False when nothing was written. A table never
    // loaded (greylisting switched on after the start) first takes in the file's entries,
    // so a save never drops what an administrator wrote there.
    bool Save(bool force, std::int64_t now, const CGreylistSettings& settings, const char* path = nullptr);

    bool IsModified() const { return m_bModified; }
    KVL::CStorableStringHash& GetTable() { return m_mapKnownHosts; }

private:
    // The value of the combination, else of the bare client address; false for neither.
    // key becomes the key whose value was found.
    bool Lookup(const char* client, KVL::CString& key, KVL::CString& value) const;
    // Drops the entries with the oldest first-seen times until m_nMaxEntries remain.
    int Trim();
    // Reads path under the entries the table holds now.
    void MergeFile(const char* path);

    int m_nMaxEntries;
    KVL::CStorableStringHash m_mapKnownHosts;
    std::atomic<bool> m_bModified{false};
    std::atomic<bool> m_bRead{false};  // Load was called
};

// The key of a combination: "client,sender,recipient" with "null" for an empty sender.
KVL::CString MakeGreylistKey(const char* client, const char* sender, const char* recipient);
