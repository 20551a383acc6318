// Greylisting: the knownhosts table of client, sender and recipient combinations with the
// time each was first seen (or last passed), the pass rule, what a session records, ageing,
// the bound and saving.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kvl/CSimpleString.h"
#include "kvl/CStorableStringHash.h"

// The settings of one check or save, read from the configuration when needed.
struct CGreylistSettings {
    int nDelayMinutes = 1;   // Greylisting.Delay: how long a client must wait
    int nMaxMinutes = 1440;  // Greylisting.Max: how long the retry may take; age of an entry
    // Greylisting.Entries.Max: entries the table keeps at most; past it entries go at the
    // next upkeep (Save), so a flood of new combinations cannot exhaust memory.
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

    CGreylist() = default;
    CGreylist(const CGreylist&) = delete;
    CGreylist& operator=(const CGreylist&) = delete;

    // Reads the knownhosts file; false when it cannot be read (the table is then empty
    // and the path is still the one a save writes).
    bool Load(const char* path);

    // True when the combination passes; a pass of a timed combination entry moves its time
    // to timeStart less the delay and marks it passed. A refusal is remembered in the
    // session's refused for Record (unless refused is full).
    bool Check(const char* client, const char* sender, const char* recipient, std::int64_t timeStart,
               const CGreylistSettings& settings, CGreylistRefusals& refused);
    // Writes what a session learnt: first sightings, refreshed passes, aged-out entries.
    void Record(const char* client, const CGreylistRefusals& refused, std::int64_t timeStart,
                const CGreylistSettings& settings);
    // The upkeep of the service's idle passes: keeps the table within its maximum size, and
    // when it changed and kSaveInterval seconds passed since the last write (at once with
    // force), ages it and writes it to path (null: the loaded one). False when nothing was
    // written. A table never loaded (greylisting switched on after the start) first takes
    // in the file's entries, so a save never drops what an administrator wrote there.
    bool Save(bool force, std::int64_t now, const CGreylistSettings& settings, const char* path = nullptr);

    bool IsModified() const { return m_bModified; }
    KVL::CStorableStringHash& GetTable() { return m_mapKnownHosts; }

private:
    // The table as its file is read: a key naming an address longer than kMaxKeyAddress
    // (written before such addresses were kept by their digest) takes the form a session
    // looks for, so its combination still passes, and its long line is not kept for the save.
    class CKnownHosts : public KVL::CStorableStringHash {
    protected:
        bool ValidatePair(KVL::CString& key, KVL::CString& value) override;
        void ReadLine(KVL::CString& line, KVL::CHashMap<KVL::CString, KVL::CString>& table,
                      KVL::CList<KVL::CString>& lines) override;

    private:
        bool m_bRewritten = false;  // of the line being read
    };

    // The value of the combination, else of the bare client address; false for neither.
    // key becomes the key whose value was found.
    bool Lookup(const char* client, KVL::CString& key, KVL::CString& value) const;
    // Drops timed entries until maxEntries remain, as CGreylistShares chooses; logs the count.
    int Trim(int maxEntries);
    // Reads path under the entries the table holds now.
    void MergeFile(const char* path);

    CKnownHosts m_mapKnownHosts;
    std::atomic<bool> m_bModified{false};
    std::atomic<bool> m_bRead{false};  // Load was called
    // Of the last write, by Save's clock; a stop's save may run beside the idle pass's.
    std::atomic<std::int64_t> m_nLastWrite{0};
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
