// The SMTP client's exceptions and their throwers.
#include "smtpclient/SMTPException.h"

// Copies every entry of the given transcript into this exception's own list, so the failure report
// carries the dialogue as it stood at the throw.
CSMTPException::CSMTPException(const char* name, const char* file, int line, const KVL::CStringList& transcript)
    : KVL::CException(name, file, line), m_lstTranscript(false) {
    m_lstTranscript.Append(transcript);
}

// For failures found before any connection: the list holds a single entry, text (null becomes an
// empty entry), and the file is always SMTPSend.
CSMTPException::CSMTPException(const char* name, int line, const char* text)
    : KVL::CException(name, "SMTPSend", line), m_lstTranscript(false) {
    m_lstTranscript.AddTail(text ? text : "");
}

// Copies the transcript entry by entry, as the first constructor does.
CSMTPException::CSMTPException(const CSMTPException& other)
    : KVL::CException(other), m_lstTranscript(false) {
    m_lstTranscript.Append(other.m_lstTranscript);
}

KVL::CString CSMTPException::GetLastEntry() const {
    // An empty list gives an empty string rather than calling GetTail.
    return m_lstTranscript.IsEmpty() ? KVL::CString() : m_lstTranscript.GetTail();
}

KVL::CString CSMTPException::GetLastEntryLine() const {
    KVL::CString entry = GetLastEntry();
    // TrimRight drops the trailing "\n" a reply line carries.
    entry.TrimRight();
    return entry;
}

// Each thrower builds the exception by value and throws it.
void ThrowSMTPTemporaryException(const char* file, int line, const KVL::CStringList& transcript) {
    throw CSMTPTemporaryException(file, line, transcript);
}

void ThrowSMTPTemporaryException(int line, const char* text) { throw CSMTPTemporaryException(line, text); }

void ThrowSMTPPermanentException(const char* file, int line, const KVL::CStringList& transcript) {
    throw CSMTPPermanentException(file, line, transcript);
}

void ThrowSMTPPermanentException(int line, const char* text) { throw CSMTPPermanentException(line, text); }
