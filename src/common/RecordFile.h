// A record a program keeps for itself beside an account or a list (whom it answered, what
// it distributed): a table of "key: value" lines that each run reads, changes and writes
// whole under its own lock (a lock on the file). Only a regular file with one name is read:
// a link (symbolic or hard), FIFO, device or folder in its place is refused before a byte of
// it is read.
#pragma once
#include <cstdint>
#include <functional>

#include "kvl/CRealClock.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableStringHash.h"

// The clocks a record reads once its lock is held: a run that waited for the record never
// counts with a time older than what the runs that held it meanwhile counted. A given
// reading stands in for the machine's clocks where a test needs one; a given time alone is a
// system clock of no known boot.
class CRecordClock {
public:
    CRecordClock() = default;  // the machine's clocks
    explicit CRecordClock(std::int64_t wall) : m_bFixed(true) { m_reading.nWall = wall; }
    explicit CRecordClock(const KVL::CClockReading& reading) : m_reading(reading), m_bFixed(true) {}
    KVL::CClockReading Read() const { return m_bFixed ? m_reading : KVL::CClockReading::Now(); }

private:
    KVL::CClockReading m_reading;
    bool m_bFixed = false;
};

class CRecordFile {
public:
    explicit CRecordFile(const char* path) : m_strPath(path) {}

    // Reads the record (none yet: empty) under its lock, runs change on the table with the
    // record's time, read then, and saves it when change returns true. The record keeps its
    // own real clock (KVL::CRealClock) in a line of its own that change never sees: its
    // windows end after their length of real time, whatever the system clock did
    // meanwhile. A window that starts later than that time comes from a record written
    // before it kept the clock, with the clock set back since: it is taken as starting now
    // and saved so, so that the clock set back neither ends a window nor lifts a count.
    // False when the record cannot be locked, read or written; GetError then says why.
    bool Update(const CRecordClock& clock,
                const std::function<bool(KVL::CStorableStringHash& table, std::int64_t now)>& change);
    // A time of the record (as change was given it) on the system clock of the last
    // Update: what a note tells as a time of day.
    std::int64_t ToWall(std::int64_t time) const { return time + m_nWallAhead; }

    const KVL::CString& GetPath() const { return m_strPath; }
    // Why the last Update failed ("could not be read: it is not a regular file").
    const KVL::CString& GetError() const { return m_strError; }
    // Whether it failed for what stands at the record's name (a link, a folder, a FIFO or a
    // device, a second name, a file it may not read): no later try gets further until an
    // administrator has looked. Otherwise the failure may pass (the lock held by another
    // run, a full disk, memory).
    bool IsRefusedForGood() const;

private:
    KVL::CString m_strPath;
    KVL::CString m_strError;
    int m_nError = 0;  // the errno of the last failure
    std::int64_t m_nWallAhead = 0;
};

// The key an address is counted under: without a "+" detail, letter case and a dot after
// its domain, so that one sender cannot pass as a new one by another spelling; kept as a
// record key (RecordKey). Empty for an empty address.
KVL::CString AddressRecordKey(const char* address);
// The key a text from outside is kept under: the text itself when it is plain (printable
// ASCII without blanks, "#", ":" or quotes, at most 254 characters), else "sha1 " and its
// digest, so that no text can break a line of the record or make it grow by its length.
KVL::CString RecordKey(const KVL::CString& text);
// The SHA-1 digest of a text as 40 lower-case hexadecimal digits.
KVL::CString RecordDigest(const KVL::CString& text);
// What a key holds in place of a text too long or too odd to keep: "sha1 " and its digest.
KVL::CString DigestKey(const KVL::CString& text);

// A count within a time window, kept as "window-start count marks", and a word after it
// when the entry has one (the batch a distribution is counted by).
struct CWindowCount {
    std::int64_t nStart = 0;
    int nCount = 0;
    int nMarks = 0;
    KVL::CString strTag;

    // An unreadable value is an empty count.
    static CWindowCount Parse(const char* value);
    KVL::CString Format() const;
    // Whether the window of period seconds from nStart has not ended at now. One that starts
    // later than now has not ended either.
    bool IsOpen(std::int64_t now, std::int64_t period) const { return nStart > now || now < nStart + period; }
    // Whether the time when lies within the window of period seconds from nStart.
    bool Holds(std::int64_t when, std::int64_t period) const { return nStart <= when && when < nStart + period; }
};

// The local time of day of a time of the system clock ("hh:mm"), for notes and log lines:
// a record's time goes through CRecordFile::ToWall first.
KVL::CString RecordTimeOfDay(std::int64_t when);

// What trimming a record does with an entry.
enum class CRecordEntry {
    ended,   // its window is over: dropped
    pinned,  // never dropped
    spent,   // it has reached its limit: dropped only after the open ones
    open,    // dropped, oldest first, when the record is full
    note,    // it only spares a log line: dropped before the open ones
};

// Drops the ended entries, then, beyond maxEntries (pinned ones aside), the oldest notes,
// the oldest open ones and after them the oldest spent ones: a flood of new keys pushes out
// keys that may still be counted before one whose limit holds a loop partner off.
void TrimRecord(KVL::CStorableStringHash& table, int maxEntries,
                const std::function<CRecordEntry(const KVL::CString& key, const CWindowCount& entry)>& classify);
