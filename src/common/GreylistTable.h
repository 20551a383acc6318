// The greylisting table's entries: each key's time and mark, the lines of its file in their
// order, and the shares of the timed entries that choose what a full table lets go.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/GreylistShares.h"

// Not thread-safe: the greylist holds its lock around every call.
class CGreylistTable {
public:
    // A line of the file: an entry or a comment line kept as it was read. The lines stay in
    // the file's order, new entries at the end.
    struct Line {
        Line* pPrev = this;
        Line* pNext = this;
        bool bEntry = false;
    };
    // An entry's time is its share's: the number its value begins with (0 for any other
    // text); only a timed one (time above 0) is in the shares.
    struct Entry : Line, CGreylistShares::Member {
        const std::string* pKey = nullptr;
        bool bMarked = false;  // the value carries the mark of a pass
        // The value as read where it is not in the form time and mark are written in.
        std::unique_ptr<std::string> pText;
        std::unique_ptr<std::string> pComment;  // of its line in the file

        bool IsTimed() const { return nTime > 0; }
        // The key of a client address alone, written by an administrator.
        bool IsAddressEntry() const { return pKey->find(',') == std::string::npos; }
        std::string Value() const;
    };

    CGreylistTable() = default;
    ~CGreylistTable();
    CGreylistTable(const CGreylistTable&) = delete;
    CGreylistTable& operator=(const CGreylistTable&) = delete;

    Entry* Find(std::string_view key);
    std::size_t GetCount() const { return m_entries.size(); }
    // Whether any key is a client address alone: else a lookup need not try one.
    bool HasAddressEntries() const { return m_nAddressEntries > 0; }
    // A first sighting: key (not in the table) at the end, of the client of units.
    Entry& Add(std::string_view key, const CGreylistShares::Units& units, std::int64_t time, bool passed);
    // A pass or a refresh: the entry's new time and mark.
    void SetTime(Entry& entry, std::int64_t time, bool passed);
    // The value as its text reads (an administrator's entry).
    Entry& Put(std::string_view key, std::string_view value);
    void Remove(Entry& entry);
    // The entries of newer over those of this table, in newer's order: new keys at the end.
    void PutAll(const CGreylistTable& newer);
    // Lets timed entries go as the shares choose, until count remain or limit went; the
    // number that went.
    std::size_t TrimTo(std::size_t count, std::size_t limit);

    // One line of the file, in order: a pair becomes an entry (the first line of a key
    // counts, later ones are dropped), any other line is kept as a comment. A key that
    // rewriteKey changes goes to the end, where FinishRead puts the rewritten entries.
    void ReadLine(std::string& line, const std::function<bool(std::string& key)>& rewriteKey);
    void FinishRead();

    // The file's text in slices: BeginWrite starts at the first line; WriteSome appends up
    // to lines lines to out, removing the entries aged says are too old instead, and is
    // false once the last line of BeginWrite's time is out. Entries added meanwhile wait for
    // the next write, so a file holds no more entries than the table did, also when a full
    // table lets lines already written go; one removed meanwhile is not written.
    void BeginWrite();
    bool WriteSome(std::string& out, std::size_t lines, const std::function<bool(const Entry&)>& aged);

private:
    struct Comment : Line {
        std::string text;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const;
    };

    Entry& Insert(std::string_view key, Line& before);
    // The value's time and mark (and its text where they do not give it back).
    void SetValue(Entry& entry, std::string_view value);
    // The entry's new time and mark: in the shares while timed; units, when given, are
    // those of its key's client.
    void Retime(Entry& entry, std::int64_t time, bool marked, const CGreylistShares::Units* units = nullptr);
    static void Link(Line& line, Line& before);
    void Unlink(Line& line);

    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> m_entries;
    std::deque<Comment> m_comments;
    Line m_lines;     // the list's end: its next is the first line
    Line m_late;      // while reading: entries whose keys were rewritten
    Line* m_pWrite = &m_lines;  // the next line WriteSome takes
    Line m_writeEnd;            // while writing: after the last line the write takes
    std::size_t m_nBlankLines = 0;  // blank lines read and not yet followed by another
    std::size_t m_nAddressEntries = 0;
    CGreylistShares m_shares;
};
