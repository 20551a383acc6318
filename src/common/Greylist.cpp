// Greylisting table: pass rule, recording at the end of a session, ageing and saving.
#include "common/Greylist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "common/RecordFile.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"
#include "kvl/CTextFile.h"

using KVL::CString;

namespace {

// Seconds after its time that an entry is forgotten: Greylisting.Max, for a triple that
// passed (its time being the last pass less the delay) Greylisting.Max after that pass.
std::int64_t Lifetime(const CGreylistTable::Entry& entry, const CGreylistSettings& settings) {
    return settings.nMaxMinutes * 60LL + (entry.bMarked ? settings.nDelayMinutes * 60LL : 0);
}

std::size_t Bound(const CGreylistSettings& settings) {
    return settings.nMaxEntries > 0 ? static_cast<std::size_t>(settings.nMaxEntries) : 0;
}

std::string_view View(const CString& text) { return {text.GetBuffer(), text.GetLength()}; }

// The sender's form in a key: "null" for the empty sender.
CString SenderForm(const char* sender) { return GreylistKeyAddress(sender && *sender ? sender : "null"); }

CString JoinKey(const char* client, const char* sender, const char* recipient) {
    CString key;
    key.Format("%s,%s,%s", client, sender, recipient);
    return key;
}

// The longest line of the file read: far above any written, an earlier version's long
// addresses included, which are rewritten to their digests as they are read.
constexpr std::size_t kMostFileLine = 64 * 1024;

// A key read from a file naming an address longer than kMaxKeyAddress (written before such
// addresses were kept by their digest) takes the form a session looks for, so its
// combination still passes, and its long line is not kept; true when it changed.
bool RewriteLongKey(std::string& key) {
    // "client,sender,recipient": addresses hold no comma, so the second comma ends the sender.
    std::size_t first = key.find(',');
    std::size_t second = first == std::string::npos ? first : key.find(',', first + 1);
    if (second == std::string::npos) return false;
    std::string client = key.substr(0, first);
    std::string sender = key.substr(first + 1, second - first - 1);
    std::string recipient = key.substr(second + 1);
    if (sender.size() <= kMaxKeyAddress && recipient.size() <= kMaxKeyAddress) return false;
    CString rewritten =
        JoinKey(client.c_str(), GreylistKeyAddress(sender.c_str()), GreylistKeyAddress(recipient.c_str()));
    key.assign(rewritten.GetBuffer(), rewritten.GetLength());
    return true;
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

CGreylist::CGreylist() : m_pTable(std::make_unique<CGreylistTable>()) {}

CGreylist::~CGreylist() = default;

std::size_t CGreylist::Margin(int maxEntries) {
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(maxEntries, 0)) / 64, 1, kSlice);
}

bool CGreylist::ReadFile(const char* path, CGreylistTable& table, const CGreylistSettings& settings) {
    KVL::CTextFile file;
    KVL::CFileStamp stamp;
    if (!KVL::CStorableFile::OpenForLoad(file, path, stamp)) return false;
    std::size_t bound = Bound(settings);
    std::size_t margin = Margin(settings.nMaxEntries);
    std::string line;
    const std::function<bool(std::string&)> rewrite = RewriteLongKey;
    // A line longer than any version wrote (a damaged file) is passed over, never held whole.
    for (bool cut; file.ReadBoundedLine(line, kMostFileLine, std::numeric_limits<std::size_t>::max(), cut);) {
        if (cut) continue;
        table.ReadLine(line, rewrite);
        // A file far over the bound (an earlier version's) is held within it as it is read.
        if (table.GetCount() >= bound + margin) table.TrimTo(bound, std::numeric_limits<std::size_t>::max());
    }
    bool failed = std::ferror(file.GetStream()) != 0;
    file.Close();
    table.FinishRead();
    table.TrimTo(bound, std::numeric_limits<std::size_t>::max());
    return !failed;
}

bool CGreylist::Load(const char* path, const CGreylistSettings& settings) {
    std::lock_guard saving(m_saveLock);
    m_bRead = true;
    m_strPath = path ? path : "";
    auto table = std::make_unique<CGreylistTable>();
    bool loaded = ReadFile(path, *table, settings);
    if (loaded) {
        std::lock_guard lock(m_lock);
        m_pTable.swap(table);
    }
    m_bModified = false;
    return loaded;
}

CGreylistTable::Entry* CGreylist::FindFor(std::string_view client, std::string_view key) const {
    if (CGreylistTable::Entry* entry = m_pTable->Find(key)) return entry;
    return m_pTable->HasAddressEntries() ? m_pTable->Find(client) : nullptr;
}

bool CGreylist::Check(const char* client, const char* sender, const char* recipient, std::int64_t timeStart,
                      const CGreylistSettings& settings, CGreylistRefusals& refused) {
    CString senderForm = SenderForm(sender);
    CString recipientForm = GreylistKeyAddress(recipient);
    CString key = JoinKey(client, senderForm, recipientForm);
    {
        std::lock_guard lock(m_lock);
        CGreylistTable::Entry* entry = FindFor(client, View(key));
        std::int64_t t = entry ? entry->nTime : 0;
        if (t < 0) return true;
        // 0 (or text) never passes, however long Greylisting.Max.
        if (t > 0) {
            std::int64_t delay = settings.nDelayMinutes * 60LL;
            std::int64_t waited = timeStart - t;
            // A triple that passed has waited its delay: it passes whatever time another
            // session's later pass wrote (after this session began), a longer delay or a
            // clock set back.
            bool passed = entry->bMarked;
            if (waited <= Lifetime(*entry, settings) && (passed || delay <= waited)) {
                // A triple that passes is kept as long as its client keeps using it, and ahead
                // of the pending ones when the table is full; an address entry is the
                // administrator's. Its time only moves forward.
                if (*entry->pKey == View(key) && (!passed || waited > delay)) {
                    m_pTable->SetTime(*entry, timeStart - delay, true);
                    m_bModified = true;
                }
                return true;
            }
        }
    }
    refused.Add(senderForm, recipientForm);
    return false;
}

CGreylist::SRecorded CGreylist::RecordOne(std::string_view client, std::string_view key,
                                          const CGreylistShares::Units& units, std::int64_t timeStart,
                                          const CGreylistSettings& settings) {
    std::int64_t delay = settings.nDelayMinutes * 60LL;
    CGreylistTable& table = *m_pTable;
    CGreylistTable::Entry* entry = FindFor(client, key);
    SRecorded recorded{false, entry != nullptr && *entry->pKey != key};
    if (entry == nullptr) {
        // Room is made before the new entry comes, so it lives at least until the next idle
        // pass (its client may retry at once); a flood pays for its own trimming, a batch at
        // a time.
        std::size_t bound = Bound(settings);
        std::size_t margin = Margin(settings.nMaxEntries);
        if (table.GetCount() >= bound + margin) m_nDropped += table.TrimTo(bound, margin + 1);
        table.Add(key, units, timeStart, false);
        m_bModified = recorded.bUnseen = true;
    } else if (entry->pText && entry->pText->empty()) {
        table.SetTime(*entry, timeStart, false);
        m_bModified = recorded.bUnseen = true;
    } else if (std::int64_t t = entry->nTime; t > 0) {
        // Differences of two times, so that no time read from the file overflows a sum.
        std::int64_t waited = timeStart - t;
        std::int64_t max = Lifetime(*entry, settings);
        if (waited < 0 && !entry->bMarked) {
            // First seen later than this session began: the clock was set back. The wait
            // counts from now, not from when the clock gets back to that time.
            table.SetTime(*entry, timeStart, false);
            m_bModified = true;
        } else if (delay < waited && waited < max) {
            table.SetTime(*entry, timeStart - delay, entry->bMarked);
            m_bModified = true;
        } else if (waited >= max) {
            table.Remove(*entry);
            m_bModified = true;
        }
    }
    return recorded;
}

void CGreylist::Record(const char* client, const CGreylistRefusals& refused, std::int64_t timeStart,
                       const CGreylistSettings& settings) {
    CGreylistShares::Units units = CGreylistShares::UnitsOf(client);
    const std::vector<const CGreylistRefusals::Entry*>& refusals = refused.GetEntries();
    std::vector<CString> keys;
    bool addressEntry = false;
    for (std::size_t first = 0; first < refusals.size() && !addressEntry;) {
        // A batch of entries per hold of the lock: sessions that end at once do not hand it
        // to each other for every entry, and none holds it for long.
        keys.clear();
        for (std::size_t i = first; i < refusals.size() && keys.size() < kRecordBatch; ++i)
            keys.push_back(JoinKey(client, refused.GetSender(*refusals[i]).c_str(), refusals[i]->strRecipient.c_str()));
        first += keys.size();
        int unseen = 0;
        {
            std::lock_guard lock(m_lock);
            for (const CString& key : keys) {
                SRecorded recorded = RecordOne(client, View(key), units, timeStart, settings);
                unseen += recorded.bUnseen;
                // An address entry stands for every recipient: one refresh is enough.
                if ((addressEntry = recorded.bAddressEntry)) break;
            }
        }
        for (; unseen > 0; --unseen)
            KVL::GetLogger().Info("unseen host will be greylisted, shall retry in %d seconds",
                                  settings.nDelayMinutes * 60);
    }
}

void CGreylist::Trim(const CGreylistSettings& settings) {
    for (std::size_t went = kSlice; went == kSlice;) {
        std::lock_guard lock(m_lock);
        went = m_pTable->TrimTo(Bound(settings), kSlice);
        m_nDropped += went;
    }
}

void CGreylist::MergeFile(const char* path, const CGreylistSettings& settings) {
    auto merged = std::make_unique<CGreylistTable>();
    if (!ReadFile(path, *merged, settings)) return;
    std::lock_guard lock(m_lock);
    // What this run learnt is newer than the file; the two together are brought within the
    // bound before sessions see them.
    merged->PutAll(*m_pTable);
    m_nDropped += merged->TrimTo(Bound(settings), std::numeric_limits<std::size_t>::max());
    m_pTable.swap(merged);
}

bool CGreylist::Write(const char* path, std::int64_t now, const CGreylistSettings& settings) {
    KVL::CTextFile file;
    if (!KVL::CStorableFile::OpenTemp(file, path)) return false;
    // Cleared before the walk, so a change made meanwhile goes into the next save.
    KVL::CPendingSave pending(m_bModified);
    auto aged = [&](const CGreylistTable::Entry& entry) {
        return entry.IsTimed() && now - entry.nTime > Lifetime(entry, settings);
    };
    {
        std::lock_guard lock(m_lock);
        m_pTable->BeginWrite();
    }
    // A slice of lines at a time under the lock, written to the file outside it.
    std::string text;
    for (bool more = true; more;) {
        text.clear();
        {
            std::lock_guard lock(m_lock);
            more = m_pTable->WriteSome(text, kSlice, aged);
        }
        file.Write(text.data(), static_cast<int>(text.size()));
    }
    // On disk before the rename puts it in place: a crash leaves the old file or the new.
    file.Sync();
    file.Close();
    if (!KVL::CStorableFile::Replace(path, false, "CGreylist")) return false;
    pending.Keep();
    return true;
}

bool CGreylist::Save(bool force, std::int64_t now, const CGreylistSettings& settings, const char* path) {
    std::lock_guard saving(m_saveLock);
    std::int64_t last = m_nLastWrite;
    bool write = force || (m_bModified && !(now >= last && now - last < kSaveInterval));
    if (write && !m_bRead.exchange(true) && path != nullptr) MergeFile(path, settings);
    // Between writes the table is only brought back within its bound.
    Trim(settings);
    if (std::size_t dropped = m_nDropped.exchange(0); dropped > 0)
        KVL::GetLogger().Warning("greylist full: dropped %zu entries, of the clients holding the most", dropped);
    if (!write) return false;
    m_nLastWrite = now;
    return Write(path ? path : m_strPath.c_str(), now, settings);
}

int CGreylist::GetCount() const {
    std::lock_guard lock(m_lock);
    return static_cast<int>(m_pTable->GetCount());
}

bool CGreylist::Lookup(const char* key, std::string& value) const {
    std::lock_guard lock(m_lock);
    CGreylistTable::Entry* entry = m_pTable->Find(key);
    if (entry == nullptr) return false;
    value = entry->Value();
    return true;
}

void CGreylist::Set(const char* key, const char* value) {
    std::lock_guard lock(m_lock);
    m_pTable->Put(key, value);
    m_bModified = true;
}
