// The greylisting table: entries by key, the file's lines in order, and what goes when full.
#include "common/GreylistTable.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "kvl/CharSet.h"
#include "kvl/CHashMap.h"

namespace {

// The mark after the time of a triple that passed. A reader that takes the number alone
// (an earlier version) reads the same time.
constexpr std::string_view kPassedMark = "passed";

// The decimal number a value begins with; 0 for any other text.
std::int64_t FirstSeen(const std::string& value) { return std::strtoll(value.c_str(), nullptr, 10); }

// True when the value ends in a blank and the mark (whatever blanks stand before it).
bool HasPassed(std::string_view value) {
    if (value.size() <= kPassedMark.size()) return false;
    char blank = value[value.size() - kPassedMark.size() - 1];
    return (blank == ' ' || blank == '\t') && value.ends_with(kPassedMark);
}

// The value of a time and mark as it is written.
void AppendValue(std::string& out, std::int64_t time, bool passed) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, time).ptr);
    if (passed) (out += ' ') += kPassedMark;
}

std::string ValueText(std::int64_t time, bool passed) {
    std::string text;
    AppendValue(text, time, passed);
    return text;
}

// The client address a key names: the text before its first comma, or all of it.
std::string_view ClientOf(std::string_view key) { return key.substr(0, key.find(',')); }

}  // namespace

std::string CGreylistTable::Entry::Value() const { return pText ? *pText : ValueText(nTime, bMarked); }

std::size_t CGreylistTable::KeyHash::operator()(std::string_view key) const {
    // Keyed: senders and recipients are chosen from outside.
    return KVL::KeyedHash(key.data(), key.size());
}

CGreylistTable::~CGreylistTable() = default;

void CGreylistTable::Link(Line& line, Line& before) {
    line.pPrev = before.pPrev;
    line.pNext = &before;
    before.pPrev->pNext = &line;
    before.pPrev = &line;
}

void CGreylistTable::Unlink(Line& line) {
    if (m_pWrite == &line) m_pWrite = line.pNext;
    line.pPrev->pNext = line.pNext;
    line.pNext->pPrev = line.pPrev;
    line.pPrev = line.pNext = &line;
}

CGreylistTable::Entry* CGreylistTable::Find(std::string_view key) {
    auto found = m_entries.find(key);
    return found == m_entries.end() ? nullptr : &found->second;
}

CGreylistTable::Entry& CGreylistTable::Insert(std::string_view key, Line& before) {
    auto [it, added] = m_entries.try_emplace(std::string(key));
    Entry& entry = it->second;
    entry.pKey = &it->first;
    entry.bEntry = true;
    if (entry.IsAddressEntry()) ++m_nAddressEntries;
    Link(entry, before);
    return entry;
}

void CGreylistTable::SetValue(Entry& entry, std::string_view value) {
    std::string text(value);
    std::int64_t time = FirstSeen(text);
    bool marked = HasPassed(text);
    if (text == ValueText(time, marked)) entry.pText.reset();
    else entry.pText = std::make_unique<std::string>(std::move(text));
    Retime(entry, time, marked);
}

void CGreylistTable::Retime(Entry& entry, std::int64_t time, bool marked, const CGreylistShares::Units* units) {
    // The shares own the time of an entry they hold: it changes through them.
    entry.bMarked = marked;
    bool passed = marked || entry.IsAddressEntry();
    bool shared = entry.pClient != nullptr;
    if (time > 0 && shared) {
        m_shares.Change(entry, time, passed);
    } else if (time > 0) {
        CGreylistShares::Units own = units ? *units : CGreylistShares::UnitsOf(ClientOf(*entry.pKey));
        m_shares.Add(entry, own, time, passed);
    } else {
        if (shared) m_shares.Remove(entry);
        entry.nTime = time;
    }
}

CGreylistTable::Entry& CGreylistTable::Add(std::string_view key, const CGreylistShares::Units& units,
                                           std::int64_t time, bool passed) {
    Entry& entry = Insert(key, m_lines);
    Retime(entry, time, passed, &units);
    return entry;
}

void CGreylistTable::SetTime(Entry& entry, std::int64_t time, bool passed) {
    entry.pText.reset();
    Retime(entry, time, passed);
}

CGreylistTable::Entry& CGreylistTable::Put(std::string_view key, std::string_view value) {
    Entry* entry = Find(key);
    if (entry == nullptr) entry = &Insert(key, m_lines);
    SetValue(*entry, value);
    return *entry;
}

void CGreylistTable::Remove(Entry& entry) {
    if (entry.pClient != nullptr) m_shares.Remove(entry);
    if (entry.IsAddressEntry()) --m_nAddressEntries;
    Unlink(entry);
    m_entries.erase(m_entries.find(std::string_view(*entry.pKey)));
}

void CGreylistTable::PutAll(const CGreylistTable& newer) {
    for (const Line* line = newer.m_lines.pNext; line != &newer.m_lines; line = line->pNext) {
        if (!line->bEntry) continue;
        const auto& entry = static_cast<const Entry&>(*line);
        Put(*entry.pKey, entry.Value());
    }
}

std::size_t CGreylistTable::TrimTo(std::size_t count, std::size_t limit) {
    std::size_t went = 0;
    for (; GetCount() > count && went < limit; ++went) {
        CGreylistShares::Member* next = m_shares.Choose();
        if (next == nullptr) break;
        Remove(static_cast<Entry&>(*next));
    }
    return went;
}

void CGreylistTable::ReadLine(std::string& line, const std::function<bool(std::string& key)>& rewriteKey) {
    std::erase(line, '\r');
    std::string_view whole = KVL::TrimmedWhite(line);
    std::size_t hash = whole.find('#');
    std::string_view text = whole.substr(0, hash);
    std::string_view comment = hash == std::string_view::npos ? std::string_view() : whole.substr(hash);
    std::string_view key, value;
    bool pair = false;
    if (text.size() >= 2 && text[0] == '"') {
        std::size_t close = text.find('"', 1);
        std::size_t separator = close == std::string_view::npos ? close : text.find(':', close + 1);
        if (separator != std::string_view::npos) {
            key = text.substr(1, close - 1);
            value = text.substr(separator + 1);
            pair = true;
        }
    } else if (std::size_t separator = text.find(':'); separator != std::string_view::npos) {
        key = text.substr(0, separator);
        value = text.substr(separator + 1);
        pair = true;
    }
    if (!pair) {
        // A line with nothing to keep is written only where a kept line follows it.
        if (comment.empty()) {
            ++m_nBlankLines;
            return;
        }
        for (; m_nBlankLines > 0; --m_nBlankLines) Link(m_comments.emplace_back(), m_lines);
        Link(m_comments.emplace_back(), m_lines);
        m_comments.back().text = comment;
        return;
    }
    // The first line of a key counts; later ones are dropped from the file too.
    std::string name(KVL::TrimmedWhite(key));
    if (Find(name) != nullptr) return;
    bool late = rewriteKey(name);
    if (late && Find(name) != nullptr) return;
    if (!late)
        for (; m_nBlankLines > 0; --m_nBlankLines) Link(m_comments.emplace_back(), m_lines);
    Entry& entry = Insert(name, late ? m_late : m_lines);
    SetValue(entry, KVL::TrimmedWhite(value));
    if (!late && !comment.empty()) entry.pComment = std::make_unique<std::string>(comment);
}

void CGreylistTable::FinishRead() {
    m_nBlankLines = 0;
    while (m_late.pNext != &m_late) {
        Line& line = *m_late.pNext;
        Unlink(line);
        Link(line, m_lines);
    }
}

void CGreylistTable::BeginWrite() {
    // An earlier write left unfinished leaves its end behind.
    if (m_writeEnd.pNext != &m_writeEnd) Unlink(m_writeEnd);
    Link(m_writeEnd, m_lines);
    m_pWrite = m_lines.pNext;
}

bool CGreylistTable::WriteSome(std::string& out, std::size_t lines,
                               const std::function<bool(const Entry&)>& aged) {
    for (std::size_t n = 0; n < lines && m_pWrite != &m_writeEnd; ++n) {
        Line& line = *m_pWrite;
        m_pWrite = line.pNext;
        if (!line.bEntry) {
            (out += static_cast<Comment&>(line).text) += '\n';
            continue;
        }
        auto& entry = static_cast<Entry&>(line);
        if (aged(entry)) {
            Remove(entry);
            continue;
        }
        // A key holding the separator (an IPv6 client's) is quoted, so it reads back whole.
        if (entry.pKey->find(':') == std::string::npos) out += *entry.pKey;
        else ((out += '"') += *entry.pKey) += '"';
        out += ": ";
        if (entry.pText) out += *entry.pText;
        else AppendValue(out, entry.nTime, entry.bMarked);
        if (entry.pComment) (out += '\t') += *entry.pComment;
        out += '\n';
    }
    if (m_pWrite != &m_writeEnd) return true;
    Unlink(m_writeEnd);
    m_pWrite = &m_lines;
    return false;
}
