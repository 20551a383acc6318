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

    // Whether an answer (failure: one that reports a failure) may go out at time now on a
    // mail from address; when it may, it is counted and the record saved first. False also
    // when the record cannot be read or written (logged): an answer that is not counted
    // could start a loop. A lock file that cannot be used raises KVL::CLockFileException,
    // as every other lock of the program does. An address counts without a "+" detail, letter case and a dot
    // after its domain, so that a responder cannot pass as a new sender by another
    // spelling. also: a second address of the same mail (its From) that must not have had
    // its answers either, and is counted with it; may be null or empty.
    bool Take(const char* address, bool failure, std::int64_t now, const char* also = nullptr);
    // The key an address is counted under.
    static KVL::CString MakeKey(const char* address);

    const KVL::CString& GetPath() const { return m_strPath; }

private:
    // Drops the entries whose window has ended, then the oldest beyond m_nMaxEntries.
    void Trim(KVL::CStorableStringHash& table, std::int64_t now) const;

    KVL::CString m_strPath;
    CAnswerLimits m_limits;
    int m_nMaxEntries;
};
