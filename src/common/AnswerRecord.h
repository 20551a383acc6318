// Whom an automatic responder answered lately (RFC 3834: one sender is answered at most so
// often within a period), kept in a file beside the account or the list it answers for.
// Two responders that answer each other stop once the record says so, also across runs.
#pragma once
#include <cstdint>

#include "kvl/CSimpleString.h"
#include "kvl/CStorableStringHash.h"

struct CAnswerLimits {
    std::int64_t nPeriodSeconds;  // the window an address's answers are counted in
    int nAnswers;                 // answers of any kind within the window
    int nFailures;                // answers that report a failure within the window
};

class CAnswerRecord {
public:
    // Addresses the file keeps at most; past it the oldest go, so that a flood of senders
    // cannot make it grow without end.
    static constexpr int kMaxEntries = 5000;

    CAnswerRecord(const char* path, const CAnswerLimits& limits, int maxEntries = kMaxEntries);

    // Whether address may get one more answer (failure: one that reports a failure) at
    // time now; when it may, the answer is counted and the record saved first. False also
    // when the record cannot be read or written (logged): an answer that is not counted
    // could start a loop.
    bool Take(const char* address, bool failure, std::int64_t now);

    const KVL::CString& GetPath() const { return m_strPath; }

private:
    // Drops the entries whose window has ended, then the oldest beyond m_nMaxEntries.
    void Trim(KVL::CStorableStringHash& table, std::int64_t now) const;

    KVL::CString m_strPath;
    CAnswerLimits m_limits;
    int m_nMaxEntries;
};
