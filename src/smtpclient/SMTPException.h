// Refusals of an SMTP server (and routing failures found before any connection), split by
// whether a later attempt may succeed; each carries the dialogue up to the failure.
#pragma once
#include "kvl/CException.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

class CSMTPException : public KVL::CException {
public:
    const KVL::CStringList& GetTranscript() const { return m_lstTranscript; }
    // The last entry (the reply or text that failed), empty when there is none.
    KVL::CString GetLastEntry() const;
    // The same without its trailing line end, for log lines.
    KVL::CString GetLastEntryLine() const;

    KVL::CStringList m_lstTranscript;

protected:
    CSMTPException(const char* name, const char* file, int line, const KVL::CStringList& transcript);
    CSMTPException(const char* name, int line, const char* text);
    CSMTPException(const CSMTPException& other);
};

// A 4xx reply, a refused HELO, or a routing failure that may pass.
class CSMTPTemporaryException : public CSMTPException {
public:
    CSMTPTemporaryException(const char* file, int line, const KVL::CStringList& transcript)
        : CSMTPException("CSMTPTemporaryException", file, line, transcript) {}
    CSMTPTemporaryException(int line, const char* text) : CSMTPException("CSMTPTemporaryException", line, text) {}
    CSMTPTemporaryException(const CSMTPTemporaryException&) = default;
};

// A 5xx reply, or a failure that will not pass.
class CSMTPPermanentException : public CSMTPException {
public:
    CSMTPPermanentException(const char* file, int line, const KVL::CStringList& transcript)
        : CSMTPException("CSMTPPermanentException", file, line, transcript) {}
    CSMTPPermanentException(int line, const char* text) : CSMTPException("CSMTPPermanentException", line, text) {}
    CSMTPPermanentException(const CSMTPPermanentException&) = default;
};

[[noreturn]] void ThrowSMTPTemporaryException(const char* file, int line, const KVL::CStringList& transcript);
[[noreturn]] void ThrowSMTPTemporaryException(int line, const char* text);
[[noreturn]] void ThrowSMTPPermanentException(const char* file, int line, const KVL::CStringList& transcript);
[[noreturn]] void ThrowSMTPPermanentException(int line, const char* text);
