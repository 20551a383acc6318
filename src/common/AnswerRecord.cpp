// The record of automatic answers: one line "address: window-start answers failures".
#include "common/AnswerRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/AccountMailbox.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"

namespace {

struct CEntry {
    long long nStart = 0;
    int nAnswers = 0;
    int nFailures = 0;
};

CEntry ParseEntry(const char* value) {
    CEntry entry;
    if (std::sscanf(value, "%lld %d %d", &entry.nStart, &entry.nAnswers, &entry.nFailures) != 3) return CEntry();
    return entry;
}

KVL::CString FormatEntry(const CEntry& entry) {
    KVL::CString text;
    text.Format("%lld %d %d", entry.nStart, entry.nAnswers, entry.nFailures);
    return text;
}

// Longest wait for another run that answers for the same account or list.
constexpr KVL::DWORD kRecordLockTimeout = 30000;

}  // namespace

CAnswerRecord::CAnswerRecord(const char* path, const CAnswerLimits& limits, int maxEntries)
    : m_strPath(path), m_limits(limits), m_nMaxEntries(maxEntries) {}

KVL::CString CAnswerRecord::MakeKey(const char* address) {
    KVL::CString key(address != nullptr ? address : "");
    key.Trim();
    key.MakeLower();
    unsigned n = key.GetLength();
    if (n > 1 && key[n - 1] == '.') key = key.Left(n - 1);
    int at = key.Find('@');
    int plus = key.Find('+');
    if (plus > 0 && (at < 0 || plus < at))
        key = key.Left(static_cast<unsigned>(plus)) + (at < 0 ? KVL::CString() : key.Mid(static_cast<unsigned>(at)));
    return key;
}

void CAnswerRecord::Trim(KVL::CStorableStringHash& table, std::int64_t now) const {
    std::vector<std::pair<long long, KVL::CString>> kept;
    std::vector<KVL::CString> ended;
    for (auto it = table.GetIterator(); it.HasNext(); it.Advance()) {
        CEntry entry = ParseEntry(it.GetValue());
        // A window in the future comes from a clock set back: it ends now.
        if (entry.nStart + m_limits.nPeriodSeconds <= now || entry.nStart > now) ended.push_back(it.GetKey());
        else kept.emplace_back(entry.nStart, it.GetKey());
    }
    for (const KVL::CString& key : ended) table.RemoveKey(key);
    if (static_cast<int>(kept.size()) <= m_nMaxEntries) return;
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < kept.size() - static_cast<std::size_t>(m_nMaxEntries); ++i)
        table.RemoveKey(kept[i].second);
}

bool CAnswerRecord::Take(const char* address, bool failure, std::int64_t now, const char* also) {
    std::vector<KVL::CString> keys{MakeKey(address)};
    if (keys[0].IsEmpty()) return false;
    if (also != nullptr && *also != 0 && MakeKey(also) != keys[0] && !MakeKey(also).IsEmpty())
        keys.push_back(MakeKey(also));
    try {
        KVL::CMutex mutex(MakeMutexName(m_strPath));
        if (!mutex.Lock(kRecordLockTimeout)) {
            KVL::GetLogger().Error("answer record \"%s\" is locked by another run: no answer to <%s>",
                                   m_strPath.GetBuffer(), address);
            return false;
        }
        struct CUnlock {
            KVL::CMutex& mutex;
            ~CUnlock() { mutex.Unlock(); }
        } unlock{mutex};
        KVL::CStorableStringHash table;
        if (!table.LoadOrEmpty(m_strPath)) {
            KVL::GetLogger().Error("answer record \"%s\" could not be read (%s): no answer to <%s>",
                                   m_strPath.GetBuffer(), std::strerror(errno), address);
            return false;
        }
        std::vector<CEntry> entries;
        for (const KVL::CString& key : keys) {
            KVL::CString value;
            CEntry entry = table.Lookup(key, value) ? ParseEntry(value) : CEntry();
            if (entry.nAnswers == 0 || entry.nStart + m_limits.nPeriodSeconds <= now || entry.nStart > now)
                entry = CEntry{now, 0, 0};
            if (entry.nAnswers >= m_limits.nAnswers || (failure && entry.nFailures >= m_limits.nFailures)) return false;
            ++entry.nAnswers;
            if (failure) ++entry.nFailures;
            entries.push_back(entry);
        }
        for (std::size_t i = 0; i < keys.size(); ++i) table.SetAt(keys[i], FormatEntry(entries[i]));
        Trim(table, now);
        if (!table.Save(m_strPath)) {
            KVL::GetLogger().Error("answer record \"%s\" could not be written: no answer to <%s>",
                                   m_strPath.GetBuffer(), address);
            return false;
        }
        return true;
    } catch (const KVL::CLockFileException&) {
        throw;  // the program says which lock file and why, and ends with its failure code
    } catch (const KVL::CException& e) {
        KVL::GetLogger().Error("answer record \"%s\": %s at %s:%d: no answer to <%s>", m_strPath.GetBuffer(),
                               e.GetName(), e.GetFile(), e.GetLine(), address);
        return false;
    }
}
