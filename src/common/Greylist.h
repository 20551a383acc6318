// Greylisting: the knownhosts table of client, sender and recipient combinations with the
// time each was first seen (or last passed), the pass rule, what a session records, ageing,
// the bound and saving.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/GreylistTable.h"
#include "kvl/CSimpleString.h"

// The settings of one check or save, read from the configuration when needed.
struct CGreylistSettings {
    int nDelayMinutes = 1;   // Greylisting.Delay: how long a client must wait
    int nMaxMinutes = 1440;  // Greylisting.Max: how long the retry may take; age of an entry
    // Greylisting.Entries.Max: entries the table keeps; past it (and a small margin) timed
    // entries go, so a flood of new combinations cannot exhaust memory.
    int nMaxEntries = 100000;

    static CGreylistSettings FromConfig();
};

// The combinations one session was refused, each once, in the order first refused: what
// the session's end records. Each keeps its own sender, so a later transaction of the
// session does not record an earlier one's recipients under its sender. Addresses are held
// in the form the table's keys hold them (GreylistKeyAddress), a sender once however many
// recipients it was refused for, so an entry costs the same whatever the length of the
// addresses a client names. Bounded: a client naming recipient after recipient is still
// refused past the bound, but no longer recorded, so the session's memory and the cost of
// one RCPT stay flat.
class CGreylistRefusals {
public:
    static constexpr std::size_t kMaxEntries = 1000;

    struct Entry {
        std::size_t nSender;  // index into the senders
        std::string strRecipient;
        bool operator==(const Entry&) const = default;
    };

    // False when the bound is reached and the combination is not among those kept.
    bool Add(const char* sender, const char* recipient);
    bool IsEmpty() const { return m_order.empty(); }
    std::size_t GetCount() const { return m_order.size(); }
    const std::vector<const Entry*>& GetEntries() const { return m_order; }
    // The sender of an entry; "null" for the empty sender.
    const std::string& GetSender(const Entry& entry) const { return *m_senders[entry.nSender]; }

private:
    struct EntryHash {
        std::size_t operator()(const Entry& entry) const {
            return std::hash<std::string>()(entry.strRecipient) * 31 + entry.nSender;
        }
    };

    std::unordered_map<std::string, std::size_t> m_senderIndex;
    std::vector<const std::string*> m_senders;  // the keys of m_senderIndex by index
    std::unordered_set<Entry, EntryHash> m_entries;
    std::vector<const Entry*> m_order;  // the elements of m_entries as first refused
};

class CGreylist {
public:
    // Seconds between two writes of the file that are not forced: under a flood of new
    // combinations the table changes all the time, and a large table is not rewritten
    // every second. What a crash loses is only a first sighting or a pass: that client waits
    // once more, or its triple is forgotten a little earlier.
    static constexpr std::int64_t kSaveInterval = 60;
    // Lines a save writes, and entries a trim lets go, per hold of the table's lock:
    // sessions wait for one slice at most, never for a whole walk.
    static constexpr std::size_t kSlice = 4096;
    // A session's refused combinations recorded per hold of the table's lock.
    static constexpr std::size_t kRecordBatch = 64;

    CGreylist();
    ~CGreylist();
    CGreylist(const CGreylist&) = delete;
    CGreylist& operator=(const CGreylist&) = delete;

    // Reads the knownhosts file; false when it cannot be read (the table then stays as it
    // was, and the path is still the one a save writes). Of a file holding more entries than
    // the bound (an earlier version's) the table keeps those a full table keeps, in time
    // linear in the file's length and memory within the bound.
    bool Load(const char* path, const CGreylistSettings& settings = CGreylistSettings());

    // True when the combination passes; a pass of a timed combination entry moves its time
    // to timeStart less the delay and marks it passed. A refusal is remembered in the
    // session's refused for Record (unless refused is full).
    bool Check(const char* client, const char* sender, const char* recipient, std::int64_t timeStart,
               const CGreylistSettings& settings, CGreylistRefusals& refused);
    // Writes what a session learnt: first sightings, refreshed passes, aged-out entries. A
    // first sighting that finds the table at its bound and margin first makes room.
    void Record(const char* client, const CGreylistRefusals& refused, std::int64_t timeStart,
                const CGreylistSettings& settings);
    // The upkeep of the service's idle passes: brings the table back within its bound (logging
    // what went since the last pass), and when it changed and kSaveInterval seconds passed
    // since the last write (at once with force), ages it and writes it to path (null: the
    // loaded one). False when nothing was written. A table never loaded (greylisting switched
    // on after the start) first takes in the file's entries, so a save never drops what an
    // administrator wrote there. One save at a time; sessions go on while it writes.
    bool Save(bool force, std::int64_t now, const CGreylistSettings& settings, const char* path = nullptr);

    bool IsModified() const { return m_bModified; }
    int GetCount() const;
    // The value of key as the file writes it; false when the table has none.
    bool Lookup(const char* key, std::string& value) const;
    // Sets the value of key as a line of the file would (an administrator's entry).
    void Set(const char* key, const char* value);

    // Entries a session may add past the bound before it makes room (a 64th of the bound,
    // at least one, at most a slice): what comes meanwhile lives until the next idle pass,
    // and a flood pays for its own trimming in batches.
    static std::size_t Margin(int maxEntries);

private:
    // Reads path into table, within the bound; false when it cannot be read.
    static bool ReadFile(const char* path, CGreylistTable& table, const CGreylistSettings& settings);
    // The entry of the combination, else of the bare client address; null for neither.
    CGreylistTable::Entry* FindFor(std::string_view client, std::string_view key) const;
    struct SRecorded {
        bool bUnseen;        // a first sighting
        bool bAddressEntry;  // the client address's entry stood for the combination
    };
    // Records one refused combination; the caller holds the lock.
    SRecorded RecordOne(std::string_view client, std::string_view key, const CGreylistShares::Units& units,
                        std::int64_t timeStart, const CGreylistSettings& settings);
    // Lets timed entries go until the bound holds again, a slice per hold of the lock.
    void Trim(const CGreylistSettings& settings);
    // Reads path under the entries the table holds now.
    void MergeFile(const char* path, const CGreylistSettings& settings);
    // Writes the table to path through its temporary file, ageing it on the way.
    bool Write(const char* path, std::int64_t now, const CGreylistSettings& settings);

    mutable std::mutex m_lock;  // the table's: held for one lookup, change or slice
    std::unique_ptr<CGreylistTable> m_pTable;
    std::mutex m_saveLock;  // a stop's save may come while the idle pass's runs
    std::string m_strPath;  // of the last Load
    std::atomic<bool> m_bModified{false};
    std::atomic<bool> m_bRead{false};  // Load was called
    std::atomic<std::int64_t> m_nLastWrite{0};  // by Save's clock
    std::atomic<std::size_t> m_nDropped{0};  // since the last idle pass logged them
};

// The longest address the table's keys hold as it is: the longest path (with its angle
// brackets) a standard client sends. Every address a real correspondent has keeps its key.
constexpr unsigned kMaxKeyAddress = 256;
// The form of an address in the table's keys: the address itself up to kMaxKeyAddress
// bytes, else "sha1 " and its digest, so that an entry and its file line cost the same
// however long the addresses a client names; the digest too for an address holding "#",
// which would read back as a comment (a line kept for ever, and a retry refused again). The
// same address always has the same form, so its retry passes, also after a restart; the
// blank keeps it apart from every address.
KVL::CString GreylistKeyAddress(const char* address);
// The key of a combination: "client,sender,recipient" with "null" for an empty sender, each
// address in its GreylistKeyAddress form.
KVL::CString MakeGreylistKey(const char* client, const char* sender, const char* recipient);
