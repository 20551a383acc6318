// The record of automatic answers: one line "address: window-start answers failures" per
// sender, and one for the answers of the hour to anyone.
#include "common/AnswerRecord.h"

#include <cstdlib>
#include <vector>

#include "kvl/CLogger.h"

namespace {

// The line of the answers to anyone: no address key holds a blank (RecordKey).
const char* const kAllKey = "all askers";
// Before an address key: the line that says when the address was refused, and logged.
const char* const kRefusedPrefix = "refused ";

}  // namespace

// Only one to nine ASCII digits pass once trimmed, so atoi cannot overflow: " 20 " gives 20 and
// "0" gives 0, while "-5", "+5", "5x" or an empty value log a warning and give the default. A
// missing key gives the default without a warning.
int ReadAnswersPerHour(const KVL::CConfigFile& settings, const char* key) {
    KVL::CString given;
    if (!settings.Lookup(KVL::CString(key), given)) return kDefaultAnswersPerHour;
    KVL::CString value = given;
    value.Trim();
    bool digits = !value.IsEmpty() && value.GetLength() <= 9;
    for (unsigned i = 0; digits && i < value.GetLength(); ++i) digits = value[i] >= '0' && value[i] <= '9';
    if (digits) return std::atoi(value);
    KVL::GetLogger().Warning("\"%s\": %s: \"%s\" is no whole number from 0 on, %d answers an hour hold",
                             static_cast<const KVL::CStorableStringHash&>(settings).GetPath().GetBuffer(), key,
                             given.GetBuffer(), kDefaultAnswersPerHour);
    return kDefaultAnswersPerHour;
}

CAnswerRecord::CAnswerRecord(const char* path, const CAnswerLimits& limits, int maxEntries)
    : m_record(path), m_limits(limits), m_nMaxEntries(maxEntries) {}

// The second key is added only when it is not empty and differs from the first, so a From equal to
// the envelope sender is counted once.
std::vector<KVL::CString> CAnswerRecord::KeysOf(const char* address, const char* also) {
    std::vector<KVL::CString> keys{AddressRecordKey(address)};
    if (keys[0].IsEmpty()) return {};
    KVL::CString second = AddressRecordKey(also);
    if (!second.IsEmpty() && second != keys[0]) keys.push_back(second);
    return keys;
}

CAnswerRecord::Result CAnswerRecord::Take(const char* address, bool failure, const CRecordClock& clock,
                                          const char* also) {
    std::vector<KVL::CString> keys = KeysOf(address, also);
    if (keys.empty()) return Result::addressDone;
    const CAnswerLimits& limits = m_limits;
    Result result = Result::granted;
    bool firstRefusal = false;
    // Tells TrimRecord what each line is: the hour's line is pinned, a refusal note lives for one
    // hour, and an address line ends with its window and is spent once either its answers or its
    // failures reach the limit.
    auto trim = [&](KVL::CStorableStringHash& table, std::int64_t now) {
        TrimRecord(table, m_nMaxEntries, [&](const KVL::CString& key, const CWindowCount& entry) {
            if (key == kAllKey) return CRecordEntry::pinned;
            if (key.StartsWith(kRefusedPrefix))
                return entry.IsOpen(now, kHour) ? CRecordEntry::note : CRecordEntry::ended;
            if (!entry.IsOpen(now, limits.nPeriodSeconds)) return CRecordEntry::ended;
            bool spent = entry.nCount >= limits.nAnswers || entry.nMarks >= limits.nFailures;
            return spent ? CRecordEntry::spent : CRecordEntry::open;
        });
    };
    bool updated = m_record.Update(clock, [&](KVL::CStorableStringHash& table, std::int64_t now) {
        std::vector<CWindowCount> entries;
        for (const KVL::CString& key : keys) {
            KVL::CString value;
            CWindowCount entry = table.Lookup(key, value) ? CWindowCount::Parse(value) : CWindowCount();
            // A line with no answers, or whose window has closed, starts a new window at now. With
            // nAnswers 1 and a period of 86400, the first mail is granted with count 1, and a
            // second within the day finds 1 >= 1 and gets addressDone.
            if (entry.nCount == 0 || !entry.IsOpen(now, limits.nPeriodSeconds)) entry = CWindowCount{now, 0, 0, {}};
            // The failure count refuses only an answer that reports a failure itself, so a plain
            // answer still goes out once nMarks is spent.
            if (entry.nCount >= limits.nAnswers || (failure && entry.nMarks >= limits.nFailures)) {
                result = Result::addressDone;
                return false;
            }
            ++entry.nCount;
            if (failure) ++entry.nMarks;
            // Counts are only gathered here and written after the loop, so when either key is
            // refused neither address is counted.
            entries.push_back(entry);
        }
        // The hour's limit is checked after the per-address limits, so a sender refused for its
        // own window uses none of the hour's answers.
        if (limits.nPerHour > 0) {
            // Over all askers: fresh addresses cannot keep the responder answering.
            KVL::CString value;
            CWindowCount all = table.Lookup(kAllKey, value) ? CWindowCount::Parse(value) : CWindowCount();
            if (!all.IsOpen(now, kHour)) all = CWindowCount{now, 0, 0, {}};
            if (all.nCount >= limits.nPerHour) {
                result = Result::allDone;
                // For example, an hour window opened at 10:00 gives answers again at 11:00, turned
                // into the run's wall clock.
                m_nReopening = m_record.ToWall(all.nStart + kHour);
                // Marked with the time, so that the address is logged once in the hour.
                KVL::CString refused = kRefusedPrefix + keys[0];
                // Holds tells whether the note was made within the current hour window; if so,
                // this refusal was logged already and nothing is written.
                if (table.Lookup(refused, value) && all.Holds(CWindowCount::Parse(value).nStart, kHour)) return false;
                firstRefusal = true;
                // A refusal counts neither the addresses nor the hour: only the note is stored and
                // the table saved, so the same sender is answered in a later hour.
                table.SetAt(refused, CWindowCount{now, 1, 0, {}}.Format());
                trim(table, now);
                return true;
            }
            ++all.nCount;
            table.SetAt(kAllKey, all.Format());
        }
        for (std::size_t i = 0; i < keys.size(); ++i) table.SetAt(keys[i], entries[i].Format());
        trim(table, now);
        return true;
    });
    if (!updated) {
        KVL::GetLogger().Error("answer record \"%s\" %s: no answer to <%s>", GetPath().GetBuffer(),
                               GetError().GetBuffer(), address);
        return Result::unusable;
    }
    // Logged once Update has returned, and only for the first refusal of this address in the hour.
    if (firstRefusal)
        KVL::GetLogger().Warning("answer record \"%s\": %d answers went out within the hour, none to <%s>; answers "
                                 "go out again at %s",
                                 GetPath().GetBuffer(), limits.nPerHour, address,
                                 RecordTimeOfDay(m_nReopening).GetBuffer());
    return result;
}

bool CAnswerRecord::GiveBack(const char* address, bool failure, const CRecordClock& clock, const char* also) {
    std::vector<KVL::CString> keys = KeysOf(address, also);
    // A mail whose address has no key was never counted by Take, so there is nothing to give back.
    if (keys.empty()) return true;
    const CAnswerLimits& limits = m_limits;
    // One step back within an open window; false when there was nothing to take back.
    auto takeBack = [](KVL::CStorableStringHash& table, const KVL::CString& key, std::int64_t now,
                       std::int64_t period, bool mark) {
        KVL::CString value;
        if (!table.Lookup(key, value)) return false;
        CWindowCount entry = CWindowCount::Parse(value);
        if (entry.nCount == 0 || !entry.IsOpen(now, period)) return false;
        --entry.nCount;
        if (mark && entry.nMarks > 0) --entry.nMarks;
        table.SetAt(key, entry.Format());
        return true;
    };
    bool updated = m_record.Update(clock, [&](KVL::CStorableStringHash& table, std::int64_t now) {
        bool changed = false;
        // The call comes before "|| changed" so that every key is stepped back, not only up to the
        // first that changes.
        for (const KVL::CString& key : keys) changed = takeBack(table, key, now, limits.nPeriodSeconds, failure) || changed;
        // The hour's count goes back with the answer it counted, never on its own.
        if (changed && limits.nPerHour > 0) takeBack(table, kAllKey, now, kHour, false);
        return changed;
    });
    if (!updated) {
        KVL::GetLogger().Error("answer record \"%s\" %s: the answer to <%s> not sent still counts",
                               GetPath().GetBuffer(), GetError().GetBuffer(), address);
        return false;
    }
    return true;
}
