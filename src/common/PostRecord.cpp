// The record of a list's distributions: "id <digest>: distributed-at 1 told" per
// Message-ID, "address: window-start mails told" per sender and "all senders:
// window-start mails told" for the list.
#include "common/PostRecord.h"

#include <cstring>
#include <vector>

#include "common/QueueBatch.h"
#include "kvl/CFile.h"

namespace {

// A Message-ID is kept as a digest: its text comes from outside. No address key holds a
// blank, so none can be taken for one.
// Letter case aside: a host that passes a mail on may change it.
KVL::CString IdKey(const char* messageId) {
    KVL::CString id(messageId != nullptr ? messageId : "");
    id.Trim();
    id.MakeLower();
    return id.IsEmpty() ? id : KVL::CString("id ") + RecordDigest(id);
}

bool IsIdKey(const KVL::CString& key) { return key.StartsWith("id "); }

// The line of the list's mails of the hour.
const char* const kAllKey = "all senders";

// Counts one more mail within an open window at now, or refuses it: a window that has
// reached limit makes the first refusal a marked one (first is then set, and the entry
// must be saved).
bool CountIn(CWindowCount& count, std::int64_t now, int limit, bool& first) {
    if (count.nCount == 0 || !count.IsOpen(now, CPostRecord::kHour)) count = CWindowCount{now, 0, 0, {}};
    if (count.nCount < limit) {
        ++count.nCount;
        return true;
    }
    first = count.nMarks == 0;
    count.nMarks = 1;
    return false;
}

// The name of a batch folder: what follows its last "/".
KVL::CString BaseName(const char* folder) {
    const char* slash = std::strrchr(folder, '/');
    return KVL::CString(slash != nullptr ? slash + 1 : folder);
}

// Whether a kept Message-ID counts: one kept without a batch does, one kept with a batch
// unless that batch (beside batchFolder) was left undone by a run that stopped.
bool Counts(const CWindowCount& seen, const char* batchFolder) {
    if (seen.strTag.IsEmpty() || batchFolder == nullptr) return true;
    const char* slash = std::strrchr(batchFolder, '/');
    KVL::CString batches(batchFolder, slash != nullptr ? static_cast<unsigned>(slash - batchFolder) : 0);
    return !CQueueBatch::IsUndone(KVL::CFile::CombinePath(seen.strTag, batches));
}

}  // namespace

CPostRecord::CPostRecord(const char* path, int postsPerHour, int listPostsPerHour, int maxEntries)
    : m_record(path), m_nPostsPerHour(postsPerHour), m_nListPostsPerHour(listPostsPerHour),
      m_nMaxEntries(maxEntries) {}

CPostRecord::Result CPostRecord::Take(const char* messageId, const char* from, const char* envelopeFrom,
                                      const CRecordClock& clock, const char* batchFolder) {
    m_bFirstRefusal = false;
    m_strHeldSender.Empty();
    KVL::CString idKey = IdKey(messageId);
    std::vector<std::pair<KVL::CString, KVL::CString>> senders;  // key, address
    for (const char* address : {from, envelopeFrom}) {
        KVL::CString key = AddressRecordKey(address);
        if (!key.IsEmpty() && (senders.empty() || senders[0].first != key)) senders.emplace_back(key, address);
    }
    Result result = Result::distribute;
    bool updated = m_record.Update(clock, [&](KVL::CStorableStringHash& table, std::int64_t now) {
        KVL::CString value;
        if (!idKey.IsEmpty() && table.Lookup(idKey, value)) {
            CWindowCount seen = CWindowCount::Parse(value);
            if (seen.IsOpen(now, kRepeatPeriod) && Counts(seen, batchFolder)) {
                result = Result::repeated;
                if (seen.nMarks != 0) return false;
                m_bFirstRefusal = true;
                seen.nMarks = 1;
                table.SetAt(idKey, seen.Format());
                return true;
            }
        }
        std::vector<CWindowCount> counts;
        for (const auto& [key, address] : senders) {
            CWindowCount count = table.Lookup(key, value) ? CWindowCount::Parse(value) : CWindowCount();
            if (!CountIn(count, now, m_nPostsPerHour, m_bFirstRefusal)) {
                result = Result::held;
                m_strHeldSender = address;
                m_nReopening = m_record.ToWall(count.nStart + kHour);
                table.SetAt(key, count.Format());
                return m_bFirstRefusal;
            }
            counts.push_back(count);
        }
        // All senders together: a responder that answers from a new address each time.
        CWindowCount all = table.Lookup(kAllKey, value) ? CWindowCount::Parse(value) : CWindowCount();
        if (!CountIn(all, now, m_nListPostsPerHour, m_bFirstRefusal)) {
            result = Result::listHeld;
            m_nReopening = m_record.ToWall(all.nStart + kHour);
            table.SetAt(kAllKey, all.Format());
            return m_bFirstRefusal;
        }
        table.SetAt(kAllKey, all.Format());
        for (std::size_t i = 0; i < senders.size(); ++i) table.SetAt(senders[i].first, counts[i].Format());
        if (!idKey.IsEmpty())
            table.SetAt(idKey, CWindowCount{now, 1, 0, batchFolder ? BaseName(batchFolder) : KVL::CString()}.Format());
        TrimRecord(table, m_nMaxEntries, [&](const KVL::CString& key, const CWindowCount& entry) {
            if (key == kAllKey) return CRecordEntry::pinned;
            if (IsIdKey(key)) return entry.IsOpen(now, kRepeatPeriod) ? CRecordEntry::open : CRecordEntry::ended;
            if (!entry.IsOpen(now, kHour)) return CRecordEntry::ended;
            return entry.nCount >= m_nPostsPerHour ? CRecordEntry::spent : CRecordEntry::open;
        });
        return true;
    });
    return updated ? result : Result::unusable;
}

bool CPostRecord::Forget(const char* messageId, const char* batchName) {
    KVL::CString idKey = IdKey(messageId);
    if (idKey.IsEmpty()) return true;
    return m_record.Update(CRecordClock(), [&](KVL::CStorableStringHash& table, std::int64_t) {
        KVL::CString value;
        if (!table.Lookup(idKey, value) || CWindowCount::Parse(value).strTag != batchName) return false;
        table.RemoveKey(idKey);
        return true;
    });
}
