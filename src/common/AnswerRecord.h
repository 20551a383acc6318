// Whom an automatic responder answered lately (RFC 3834: one sender is answered at most so
// often within a period, and the responder as a whole at most so often an hour), kept in a
// file beside the account or the list it answers for. Two responders that answer each
// other stop once the record says so, also across runs, also when one of them sends each
// answer from a new address.
#pragma once
#include <cstdint>
#include <vector>

#include "common/RecordFile.h"
#include "kvl/CConfigFile.h"
#include "kvl/CSimpleString.h"

// Answers to anyone within an hour unless a setting says otherwise: a busy shared box gets
// its replies out, and a responder that answers from a new address each time gets at most
// 50 an hour (1,250 within any 24 hours: a day touches at most 25 of the hours).
inline constexpr int kDefaultAnswersPerHour = 50;

// The answers to anyone within an hour that a setting under key gives: a whole number from
// 1 on, or 0 for no such limit. Missing, empty, negative or no number: the default, so that
// a slip of the pen does not lift the guard; a slip is logged as a warning.
int ReadAnswersPerHour(const KVL::CConfigFile& settings, const char* key);

struct CAnswerLimits {
    std::int64_t nPeriodSeconds;  // the window an address's answers are counted in
    int nAnswers;                 // answers of any kind within the window
    int nFailures;                // answers that report a failure within the window
    int nPerHour = 0;             // answers to anyone within an hour; 0: no such limit
};

class CAnswerRecord {
public:
    // Addresses the file keeps at most; past it some go (CRecordEntry), so that a flood of
    // senders cannot make it grow without end.
    static constexpr int kMaxEntries = 5000;
    // The window of the limit on answers to anyone.
    static constexpr std::int64_t kHour = 3600;

    enum class Result {
        granted,      // the answer may go out; it is counted
        addressDone,  // this sender had its answers for the window
        allDone,      // the answers of the hour are used up: nobody is answered until it ends
        unusable,     // the record cannot be read or written (logged): nobody is answered
    };

    CAnswerRecord(const char* path, const CAnswerLimits& limits, int maxEntries = kMaxEntries);

    // Whether an answer (failure: one that reports a failure) may go out, at the clock's
    // time once the record is held, on a mail from address; when it may, it is counted and
    // the record saved first. An answer that cannot be counted is not sent: it could start
    // a loop. A lock file that cannot be used raises KVL::CLockFileException, as every
    // other lock of the program does. An address counts as AddressRecordKey makes it.
    // also: a second address of the same mail (its From) that must not have had its
    // answers either, and is counted with it; may be null or empty. An address refused with
    // allDone is logged once in the hour it was refused in, however often it writes, so
    // that whoever missed an answer can be answered by hand; it is not counted, so a mail
    // it sends in a later hour is answered.
    Result Take(const char* address, bool failure, const CRecordClock& clock, const char* also = nullptr);
    // An answer that Take granted but that could not go out after all (its file could not
    // be written, memory ran short): counted no more, so that the try made later is not
    // refused for it. The same address, failure and also as given to Take; a window that
    // has ended since is left as it is. False (logged) when the record cannot be used.
    bool GiveBack(const char* address, bool failure, const CRecordClock& clock, const char* also = nullptr);

    const KVL::CString& GetPath() const { return m_record.GetPath(); }
    // Why the record could not be used (after unusable), and whether a later try may use it.
    const KVL::CString& GetError() const { return m_record.GetError(); }
    bool IsRefusedForGood() const { return m_record.IsRefusedForGood(); }
    // When answers may go out again (after allDone), on the system clock of the run.
    std::int64_t GetReopening() const { return m_nReopening; }

private:
    // The record's keys of a mail's addresses (AddressRecordKey): none for an empty address.
    static std::vector<KVL::CString> KeysOf(const char* address, const char* also);

    CRecordFile m_record;
    CAnswerLimits m_limits;
    int m_nMaxEntries;
    std::int64_t m_nReopening = 0;
};
