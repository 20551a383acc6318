// Records of the automatic answers and the list sender: locked read, change and save.
#include "common/RecordFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "common/Digest.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFolderLock.h"
#include "kvl/CRealClock.h"

namespace {

// Longest wait for another run that keeps the same record.
constexpr KVL::DWORD kRecordLockTimeout = 30000;

// Longest key kept as it stands: an address with its angle brackets (RFC 5321).
constexpr unsigned kMaxPlainKey = 254;

// The line of the record's own clock. No address key holds a blank (RecordKey), and the
// other keys with one ("all askers", "refused ...", "id ...", "sha1 ...") differ from it.
const char* const kClockKey = "record clock";

// Takes every window of the table that starts later than now as starting at now, its count
// kept; true when it changed one. Only a record written before it kept its clock, read
// with the clock set back since, has such windows: ended, they would drop their entries and
// let out again what they held back; taken as starting now, a window still lasts at least
// its period after what it counted.
bool ClampRecordWindows(KVL::CStorableStringHash& table, std::int64_t now) {
    std::vector<std::pair<KVL::CString, CWindowCount>> ahead;
    for (auto it = table.GetIterator(); it.HasNext(); it.Advance()) {
        CWindowCount entry = CWindowCount::Parse(it.GetValue());
        if (entry.nStart > now) ahead.emplace_back(it.GetKey(), entry);
    }
    for (auto& [key, entry] : ahead) {
        entry.nStart = now;
        table.SetAt(key, entry.Format());
    }
    return !ahead.empty();
}

}  // namespace

bool CRecordFile::Update(const CRecordClock& clock,
                         const std::function<bool(KVL::CStorableStringHash& table, std::int64_t now)>& change) {
    m_strError.Empty();
    m_nError = 0;
    try {
        // The lock of the record itself: runs with other configuration folders share the
        // record, and so its lock, while a delivery that holds the account folder does not
        // keep an answer waiting.
        KVL::CFileLock lock(m_strPath);
        bool locked = lock.Lock(kRecordLockTimeout);
        int refusal = errno;
        if (!locked && refusal == ETIMEDOUT) {
            m_strError = "is locked by another run";
            m_nError = ETIMEDOUT;
            return false;
        }
        struct CUnlock {
            KVL::CFileLock& lock;
            bool locked;
            ~CUnlock() {
                if (locked) lock.Unlock();
            }
        } unlock{lock, locked};
        KVL::CStorableStringHash table;
        // Written by this program alone, always as a regular file with one name: anything
        // else in its place (a link to /dev/zero, a FIFO, a second name of another file) is
        // not read at all. In that case no lock could be had on it either; the read says
        // what stands there instead.
        table.SetLoadFlags(KVL::CFile::modeOneName);
        errno = 0;
        bool loaded = table.LoadOrEmpty(m_strPath);
        if (!loaded || !locked) {
            // A read that passed without the lock is not used: the lock's refusal says why.
            int err = loaded ? refusal : errno;
            m_nError = err != 0 ? err : EIO;
            m_strError = KVL::CString("could not be read: ") + KVL::CFile::RefusalReason(m_nError);
            return false;
        }
        // The clock's line is the record's own: no change, trim or count sees it.
        KVL::CClockReading reading = clock.Read();
        KVL::CRealClock recordClock(reading);
        KVL::CString mark;
        bool marked = table.Lookup(kClockKey, mark) && recordClock.Parse(mark);
        table.RemoveKey(kClockKey);
        // Its mark is saved again only when this boot's clock cannot carry it on from the
        // one saved: a record without it, the first run after a reboot.
        bool carried = marked && recordClock.IsOfBoot(reading);
        std::int64_t now = recordClock.Advance(reading);
        m_nWallAhead = reading.nWall - now;
        bool clamped = ClampRecordWindows(table, now);
        bool changed = change(table, now);
        if (!changed && !clamped && (carried || table.GetCount() == 0)) return true;
        table.SetAt(kClockKey, recordClock.Format());
        if (!table.Save(m_strPath)) {
            m_nError = errno != 0 ? errno : EIO;
            m_strError = "could not be written";
            return false;
        }
        return true;
    } catch (const KVL::CException& e) {
        m_strError.Format("%s at %s:%d", e.GetName(), e.GetFile(), e.GetLine());
        const auto* file = dynamic_cast<const KVL::CFileException*>(&e);
        m_nError = file != nullptr && file->GetLibError() != 0 ? file->GetLibError() : EIO;
        return false;
    }
}

bool CRecordFile::IsRefusedForGood() const {
    switch (m_nError) {
    case ELOOP:
    case EINVAL:
    case ENXIO:
    case EMLINK:
    case EISDIR:
    case EACCES:
    case EPERM:
        return true;
    default:
        return false;
    }
}

KVL::CString AddressRecordKey(const char* address) {
    KVL::CString key(address != nullptr ? address : "");
    key.Trim();
    key.MakeLower();
    unsigned n = key.GetLength();
    if (n > 1 && key[n - 1] == '.') key = key.Left(n - 1);
    int at = key.Find('@');
    int plus = key.Find('+');
    if (plus > 0 && (at < 0 || plus < at))
        key = key.Left(static_cast<unsigned>(plus)) + (at < 0 ? KVL::CString() : key.Mid(static_cast<unsigned>(at)));
    return key.IsEmpty() ? key : RecordKey(key);
}

KVL::CString RecordKey(const KVL::CString& text) {
    bool plain = text.GetLength() <= kMaxPlainKey;
    for (unsigned i = 0; plain && i < text.GetLength(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        plain = c > ' ' && c < 0x7f && c != '#' && c != ':' && c != '"';
    }
    return plain ? text : DigestKey(text);
}

KVL::CString RecordDigest(const KVL::CString& text) {
    Sha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, reinterpret_cast<const unsigned char*>(text.GetBuffer()), text.GetLength());
    unsigned char digest[20];
    Sha1Final(digest, &context);
    return DigestToHex(digest, sizeof digest);
}

KVL::CString DigestKey(const KVL::CString& text) { return KVL::CString("sha1 ") + RecordDigest(text); }

CWindowCount CWindowCount::Parse(const char* value) {
    CWindowCount entry;
    long long start = 0;
    int end = 0;
    if (value == nullptr || std::sscanf(value, "%lld %d %d%n", &start, &entry.nCount, &entry.nMarks, &end) != 3)
        return CWindowCount();
    entry.nStart = start;
    entry.strTag = value + end;
    entry.strTag.Trim();
    return entry;
}

KVL::CString CWindowCount::Format() const {
    KVL::CString text;
    text.Format("%lld %d %d", static_cast<long long>(nStart), nCount, nMarks);
    if (!strTag.IsEmpty()) text += KVL::CString(" ") + strTag;
    return text;
}

KVL::CString RecordTimeOfDay(std::int64_t when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm local{};
    localtime_r(&t, &local);
    KVL::CString text;
    text.Format("%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

void TrimRecord(KVL::CStorableStringHash& table, int maxEntries,
                const std::function<CRecordEntry(const KVL::CString& key, const CWindowCount& entry)>& classify) {
    // ((rank, window start), key): notes sort first, then the open ones, then the spent
    // ones, the oldest first within each.
    std::vector<std::pair<std::pair<int, std::int64_t>, KVL::CString>> kept;
    std::vector<KVL::CString> ended;
    for (auto it = table.GetIterator(); it.HasNext(); it.Advance()) {
        CWindowCount entry = CWindowCount::Parse(it.GetValue());
        switch (classify(it.GetKey(), entry)) {
        case CRecordEntry::ended: ended.push_back(it.GetKey()); break;
        case CRecordEntry::pinned: break;
        case CRecordEntry::note: kept.push_back({{0, entry.nStart}, it.GetKey()}); break;
        case CRecordEntry::open: kept.push_back({{1, entry.nStart}, it.GetKey()}); break;
        case CRecordEntry::spent: kept.push_back({{2, entry.nStart}, it.GetKey()}); break;
        }
    }
    for (const KVL::CString& key : ended) table.RemoveKey(key);
    if (static_cast<int>(kept.size()) <= maxEntries) return;
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < kept.size() - static_cast<std::size_t>(std::max(maxEntries, 0)); ++i)
        table.RemoveKey(kept[i].second);
}
