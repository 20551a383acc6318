// Greylisting table: pass rule, recording at the end of a session, ageing and saving.
#include "common/Greylist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/GreylistShares.h"
#include "common/RecordFile.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"

using KVL::CString;

namespace {

// The mark after the time of a triple that passed. A reader that takes the number alone
// (an earlier version) reads the same time.
constexpr char kPassedMark[] = "passed";

// The decimal number a value begins with; 0 for any other text.
std::int64_t FirstSeen(const CString& value) { return std::strtoll(value, nullptr, 10); }

// True when the value ends in a blank and the mark (whatever blanks stand before it).
bool HasPassed(const CString& value) {
    constexpr unsigned kLength = sizeof kPassedMark - 1;
    unsigned length = value.GetLength();
    if (length <= kLength) return false;
    const char* tail = value.GetBuffer() + length - kLength;
    return (tail[-1] == ' ' || tail[-1] == '\t') && std::memcmp(tail, kPassedMark, kLength) == 0;
}

// Seconds after its time that an entry is forgotten: Greylisting.Max, for a triple that
// passed (its time being the last pass less the delay) Greylisting.Max after that pass.
std::int64_t Lifetime(const CString& value, const CGreylistSettings& settings) {
    return settings.nMaxMinutes * 60LL + (HasPassed(value) ? settings.nDelayMinutes * 60LL : 0);
}

CString EntryValue(std::int64_t time, bool passed) {
    CString text;
    text.Format(passed ? "%lld %s" : "%lld", static_cast<long long>(time), kPassedMark);
    return text;
}

// The sender's form in a key: "null" for the empty sender.
CString SenderForm(const char* sender) { return GreylistKeyAddress(sender && *sender ? sender : "null"); }

CString JoinKey(const char* client, const char* sender, const char* recipient) {
    CString key;
    key.Format("%s,%s,%s", client, sender, recipient);
    return key;
}

}  // namespace

CGreylistSettings CGreylistSettings::FromConfig() {
    CGreylistSettings settings;
    settings.nDelayMinutes = KVL::GetConfig().GetInt("Greylisting.Delay", 1);
    settings.nMaxMinutes = KVL::GetConfig().GetInt("Greylisting.Max", 1440);
    settings.nMaxEntries = KVL::GetConfig().GetInt("Greylisting.Entries.Max", 100000);
    return settings;
}

CString GreylistKeyAddress(const char* address) {
    // "#" is an address character, but begins a comment in the table's file.
    if (std::strlen(address) <= kMaxKeyAddress && std::strchr(address, '#') == nullptr) return CString(address);
    return DigestKey(address);
}

CString MakeGreylistKey(const char* client, const char* sender, const char* recipient) {
    return JoinKey(client, SenderForm(sender), GreylistKeyAddress(recipient));
}

bool CGreylistRefusals::Add(const char* sender, const char* recipient) {
    CString senderForm = GreylistKeyAddress(sender);
    CString recipientForm = GreylistKeyAddress(recipient);
    std::string senderText(senderForm.GetBuffer(), senderForm.GetLength());
    auto known = m_senderIndex.find(senderText);
    Entry entry{known != m_senderIndex.end() ? known->second : m_senders.size(),
                std::string(recipientForm.GetBuffer(), recipientForm.GetLength())};
    if (m_entries.count(entry) != 0) return true;
    if (m_entries.size() >= kMaxEntries) return false;
    if (known == m_senderIndex.end()) {
        known = m_senderIndex.emplace(std::move(senderText), entry.nSender).first;
        m_senders.push_back(&known->first);
    }
    m_order.push_back(&*m_entries.insert(std::move(entry)).first);
    return true;
}

bool CGreylist::CKnownHosts::ValidatePair(CString& key, CString&) {
    // "client,sender,recipient": addresses hold no comma, so the second comma ends the sender.
    int first = key.Find(',');
    int second = first < 0 ? -1 : key.Find(',', first + 1);
    if (second < 0) return true;
    CString client = key.Left(static_cast<unsigned>(first));
    CString sender = key.Mid(static_cast<unsigned>(first + 1), static_cast<unsigned>(second - first - 1));
    CString recipient = key.Mid(static_cast<unsigned>(second + 1));
    if (sender.GetLength() <= kMaxKeyAddress && recipient.GetLength() <= kMaxKeyAddress) return true;
    key = JoinKey(client, GreylistKeyAddress(sender), GreylistKeyAddress(recipient));
    m_bRewritten = true;
    return true;
}

void CGreylist::CKnownHosts::ReadLine(CString& line, KVL::CHashMap<CString, CString>& table,
                                      KVL::CList<CString>& lines) {
    m_bRewritten = false;
    KVL::CStorableStringHash::ReadLine(line, table, lines);
    // The entry is written under its new key at the end of the file.
    if (m_bRewritten) lines.RemoveAt(lines.GetCount() - 1);
}

bool CGreylist::Load(const char* path) {
    m_bRead = true;
    bool loaded = m_mapKnownHosts.Load(path);
    m_bModified = false;
    return loaded;
}

bool CGreylist::Lookup(const char* client, CString& key, CString& value) const {
    if (m_mapKnownHosts.Lookup(key, value)) return true;
    if (m_mapKnownHosts.Lookup(client, value)) {
        key = client;
        return true;
    }
    value.Empty();
    return false;
}

bool CGreylist::Check(const char* client, const char* sender, const char* recipient, std::int64_t timeStart,
                      const CGreylistSettings& settings, CGreylistRefusals& refused) {
    CString senderForm = SenderForm(sender);
    CString recipientForm = GreylistKeyAddress(recipient);
    CString key = JoinKey(client, senderForm, recipientForm);
    CString value;
    Lookup(client, key, value);
    std::int64_t t = FirstSeen(value);
    if (t < 0) return true;
    // 0 (or text) never passes, however long Greylisting.Max.
    if (t > 0) {
        std::int64_t delay = settings.nDelayMinutes * 60LL;
        std::int64_t waited = timeStart - t;
        // A triple that passed has waited its delay: it passes whatever time another session's
        // later pass wrote (after this session began), a longer delay or a clock set back.
        bool passed = HasPassed(value);
        if (waited <= Lifetime(value, settings) && (passed || delay <= waited)) {
            // A triple that passes is kept as long as its client keeps using it, and ahead of
            // the pending ones when the table is full; an address entry is the administrator's.
            // Its time only moves forward.
            if (key != client && (!passed || waited > delay)) {
                m_mapKnownHosts.SetAt(key, EntryValue(timeStart - delay, true));
                m_bModified = true;
            }
            return true;
        }
    }
    refused.Add(senderForm, recipientForm);
    return false;
}

void CGreylist::Record(const char* client, const CGreylistRefusals& refused, std::int64_t timeStart,
                       const CGreylistSettings& settings) {
    std::int64_t delay = settings.nDelayMinutes * 60LL;
    for (const CGreylistRefusals::Entry* entry : refused.GetEntries()) {
        CString key = JoinKey(client, refused.GetSender(*entry).c_str(), entry->strRecipient.c_str());
        CString value;
        bool found = Lookup(client, key, value);
        bool addressEntry = found && key == client;
        if (value.IsEmpty()) {
            KVL::GetLogger().Info("unseen host will be greylisted, shall retry in %d seconds", static_cast<int>(delay));
            m_mapKnownHosts.SetAt(key, EntryValue(timeStart, false));
            m_bModified = true;
        } else if (std::int64_t t = FirstSeen(value); t > 0) {
            // Differences of two times, so that no time read from the file overflows a sum.
            std::int64_t waited = timeStart - t;
            std::int64_t max = Lifetime(value, settings);
            if (delay < waited && waited < max) {
                m_mapKnownHosts.SetAt(key, EntryValue(timeStart - delay, HasPassed(value)));
                m_bModified = true;
            } else if (waited >= max) {
                KVL::CAutoLock lock(m_mapKnownHosts);
                m_mapKnownHosts.RemoveKey(key);
                m_bModified = true;
            }
        }
        // An address entry stands for every recipient: one refresh is enough.
        if (addressEntry) break;
    }
}

int CGreylist::Trim(int maxEntries) {
    // Only timed entries go; those an administrator wrote to pass or fail for ever stay. The
    // choice is made without the lock, so sessions wait for the walk over the table only.
    struct Timed {
        CString key;
        std::int64_t time;
        bool marked;  // as passed
    };
    std::vector<Timed> timed;
    std::size_t excess = 0;
    {
        KVL::CAutoLock lock(m_mapKnownHosts);
        if (m_mapKnownHosts.GetCount() <= maxEntries) return 0;
        excess = static_cast<std::size_t>(m_mapKnownHosts.GetCount() - maxEntries);
        timed.reserve(static_cast<std::size_t>(m_mapKnownHosts.GetCount()));
        for (auto it = m_mapKnownHosts.GetIterator(); it.HasNext(); it.Advance()) {
            std::int64_t t = FirstSeen(it.GetValue());
            if (t > 0) timed.push_back({it.GetKey(), t, HasPassed(it.GetValue())});
        }
    }
    CGreylistShares shares;
    for (const Timed& entry : timed) {
        // "client,sender,recipient", or the bare client address of an address entry.
        const char* comma = std::strchr(entry.key, ',');
        std::size_t length = comma ? static_cast<std::size_t>(comma - entry.key.GetBuffer()) : entry.key.GetLength();
        shares.Add(std::string_view(entry.key.GetBuffer(), length), entry.time, entry.marked || !comma);
    }
    int dropped = 0;
    std::vector<std::size_t> drops = shares.ChooseDrops(excess);
    KVL::CAutoLock lock(m_mapKnownHosts);
    for (std::size_t i : drops) {
        // An entry a session changed meanwhile (a pass, a refresh) is judged at the next upkeep.
        CString value;
        if (!m_mapKnownHosts.Lookup(timed[i].key, value) || FirstSeen(value) != timed[i].time ||
            HasPassed(value) != timed[i].marked)
            continue;
        m_mapKnownHosts.RemoveKey(timed[i].key);
        ++dropped;
    }
    if (dropped > 0)
        KVL::GetLogger().Warning("greylist full: dropped %d entries, of the clients holding the most", dropped);
    return dropped;
}

void CGreylist::MergeFile(const char* path) {
    std::vector<std::pair<CString, CString>> entries;
    {
        KVL::CAutoLock lock(m_mapKnownHosts);
        for (auto it = m_mapKnownHosts.GetIterator(); it.HasNext(); it.Advance())
            entries.emplace_back(it.GetKey(), it.GetValue());
    }
    if (!m_mapKnownHosts.Load(path)) return;
    for (const auto& [key, value] : entries) m_mapKnownHosts.SetAt(key, value);
}

bool CGreylist::Save(bool force, std::int64_t now, const CGreylistSettings& settings, const char* path) {
    if (!force) {
        // Between writes the table is only kept within its bound; Trim does nothing below it.
        if (!m_bModified) return false;
        std::int64_t last = m_nLastWrite;
        if (now >= last && now - last < kSaveInterval) {
            Trim(settings.nMaxEntries);
            return false;
        }
    }
    if (!m_bRead.exchange(true) && path != nullptr) MergeFile(path);
    {
        KVL::CAutoLock lock(m_mapKnownHosts);
        auto it = m_mapKnownHosts.GetIterator();
        while (it.HasNext()) {
            CString key = it.GetKey();
            std::int64_t t = FirstSeen(it.GetValue());
            std::int64_t max = Lifetime(it.GetValue(), settings);
            it.Advance();  // the next entry first: the current one may go
            if (t > 0 && now - t > max) m_mapKnownHosts.RemoveKey(key);
        }
    }
    Trim(settings.nMaxEntries);
    m_bModified = false;
    m_nLastWrite = now;
    if (!m_mapKnownHosts.Save(path)) {
        m_bModified = true;
        return false;
    }
    return true;
}
