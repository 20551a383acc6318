// The mail file: an RFC 5322 message with its envelope, read and written only here.
// CMessage holds the common header fields, CMail adds the envelope and the trace lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/Address.h"
#include "common/Defaults.h"
#include "common/MessagePart.h"
#include "kvl/CFile.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CTime.h"

// A header value as it was read, beside what the reader made of it: while the parsed
// fields still hold that, the value is written back byte for byte (a signature over the
// field stays valid); once a program has set them, the field is written from them.
struct CKeptHeader {
    KVL::CString strValue;    // as read; empty when the field was not read
    KVL::CString strParsed;   // the address (or ID) parsed from it
    KVL::CString strParsed2;  // the display name parsed from it (From only)

    void Keep(const KVL::CString& value, const KVL::CString& parsed, const KVL::CString& parsed2 = KVL::CString()) {
        strValue = value;
        strParsed = parsed;
        strParsed2 = parsed2;
    }
    bool Holds(const KVL::CString& parsed, const KVL::CString& parsed2 = KVL::CString()) const {
        return !strValue.IsEmpty() && parsed == strParsed && parsed2 == strParsed2;
    }
};

// Where the mail writer hands the header lines of a mail: each line (without its line end)
// in two pieces, so that a large value goes on from where it lies.
class IHeaderLineSink {
public:
    virtual ~IHeaderLineSink() = default;
    virtual void Line(std::string_view head, std::string_view rest) = 0;
};

class CMessage : public CMessagePart {
public:
    // What a mail file begins with.
    enum : int {
        modeNoEnvelope = 0,  // no envelope line: the header block of a mail sent on
        modeEnvelope = 1,    // X-Envelope-From and X-Envelope-To (queue and hand-over files)
        modeReturnPath = 2,  // Return-Path only (mailboxes that keep no envelope)
    };
    // Longest wait for the named lock of a mail file.
    static constexpr KVL::DWORD kLockTimeout = 10000;
    // A mail file whose header block is larger is not read (Read, Load and the others
    // that read a file fail, with IsHeaderTooLarge and errno EFBIG): no field of it is
    // held, however large. Mail from memory (ReadFromMemory) is held already and is read.
    static constexpr std::size_t kMaxHeaderBlockRead = Defaults::kMaxStoredHeaderBlock;

    CMessage();
    CMessage(const CMessage& other);
    ~CMessage() override;

    int ParseHeaderField(KVL::CString name, KVL::CString value) override;
    // Reads a whole mail file from its start; the caller opened (and locked) it.
    virtual bool Read(KVL::CFile& file, bool headersOnly);
    // The header lines of the mode, in the order of the mail file (EmitHeaders as a list).
    virtual void WriteHeaders(KVL::CStringList& lines, int mode) const;
    // Hands the header lines of the mode to lines, in the order of the mail file.
    virtual void EmitHeaders(IHeaderLineSink& lines, int mode) const = 0;
    // Writes the header block of the mode and the body; the caller opened the file. False
    // with errno EFBIG (and the file to be dropped) when the header block would be larger
    // than kMaxHeaderBlockRead: Save and SaveNew then fail the same way.
    virtual bool Write(KVL::CFile& file, int mode) const;
    virtual void SetFromAddress(const char* address);
    virtual void SetFrom(const char* value);

    // Reads the header block from the file's start, as Read does without the body;
    // bodyStart gets the offset where the body begins (0 without a header line).
    bool ReadHeaders(KVL::CFile& file, std::size_t& bodyStart);
    // Reads a mail file's bytes from memory, as Read does from a file.
    bool ReadFromMemory(const void* data, std::size_t size, bool headersOnly);
    // The header block of the mode, ended by the empty line, appended to out.
    void GetHeaders(KVL::CString& out, int mode) const;
    // The same block handed to out in pieces, never held whole.
    void WriteHeaderBlock(IByteSink& out, int mode) const;
    // Writes the mail file under its named lock; replaces an existing file whole.
    bool Save(const char* path, int mode) const;
    // As Save, but fails (without touching it) when a file of that name exists.
    bool SaveNew(const char* path, int mode) const;
    // Writes a new file at path, without a lock, a temporary name or a sync: for a folder
    // that no other program reads and whose files are synced together before any of them
    // is shown to one (a queue batch). False (errno set, the file removed) when it fails.
    bool SaveAside(const char* path, int mode) const;
    // Reads the mail file under its named lock. A symbolic link at the name, a FIFO or a
    // device is refused (false, errno set), as in LoadRaw.
    bool Load(const char* path, bool headersOnly);
    // As Load, but only the header block is read: the body stays in the file and is read
    // in pieces wherever the mail (or a copy of it) is written. The mail keeps the file
    // open, so it may be renamed, replaced or removed meanwhile.
    bool LoadKeepingBody(const char* path);
    // As Read from an open file, keeping the body in it as LoadKeepingBody does.
    bool ReadKeepingBody(KVL::CFile& file);
    // Makes the whole file the body, without the lock and without parsing.
    bool LoadRaw(const char* path);

    // Whether the last read of a file failed for a header block over kMaxHeaderBlockRead.
    // Load and the other readers by path log that with the path.
    bool IsHeaderTooLarge() const { return m_bHeaderTooLarge; }

    // The name of the lock that guards one mail file, derived from its full path.
    static KVL::CString MakeLockName(const char* path);

    KVL::CTime m_date;
    KVL::CString m_strFromAddress;
    KVL::CString m_strFromName;
    KVL::CString m_strMessageID;
    KVL::CString m_strSubject;
    KVL::CString m_strDate;
    KVL::CString m_strOrganization;
    KVL::CString m_strReferences;
    KVL::CString m_strMimeVersion;

protected:
    CKeptHeader m_keptFrom;
    CKeptHeader m_keptMessageID;

private:
    bool m_bHeaderTooLarge = false;
    bool RefuseHeaderBlock();
    bool ParseMail(const std::uint8_t* data, std::size_t size, std::size_t& bodyStart);
    // Opens the mail file under its named lock and reads it with read.
    bool LoadFile(const char* path, const std::function<bool(KVL::CFile&)>& read);
    bool SaveFile(const char* path, int mode, bool replace) const;
};

class CMail : public CMessage {
public:
    CMail();
    CMail(const CMail& other);
    ~CMail() override;

    int ParseHeaderField(KVL::CString name, KVL::CString value) override;
    void EmitHeaders(IHeaderLineSink& lines, int mode) const override;

    void SetSender(const char* address);
    // Splits a recipient text at ',', ';', '<' and '>' and replaces the recipients.
    void SetRecipients(const char* text);
    // Replaces the recipients by these, one address each.
    void SetRecipients(const CHeaderLines& recipients);
    void SetReturnPath(const char* address);
    void OnHeaderBlockRead() override;
    // The client addresses the Received lines name, newest first: the bracketed one, else
    // the first in parentheses; an IPv6 one keeps its "IPv6:" prefix.
    void GetHopAddresses(KVL::CStringList& hops) const;
    // True when the mail read held a field that gives the envelope sender (X-Envelope-From,
    // Envelope-From, X-Sender or Return-Path), empty or not.
    bool HasEnvelopeSenderField() const { return m_bEnvelopeFromRead; }
    // The envelope sender as every program that sends the mail on, reports on it or
    // answers it reads it (ReadSenderAddress: one mailbox, a display name or comment
    // around it aside, the null sender, or not one): judged by the field that gave it as
    // it was read, so that a list the reader cut to its first address (m_strEnvelopeFrom)
    // is still no sender to answer or send from. address gets the mailbox for
    // SenderForm::one.
    SenderForm GetAnswerAddress(KVL::CString& address) const;
    // The field that gave the envelope sender as it was read (m_strEnvelopeFrom when none
    // was read or a program set the sender), for a log line.
    KVL::CString GetSenderAsRead() const;
    // True when an envelope field (X-Envelope-To, X-Envelope-From and their other
    // spellings, or a field that stands in for a missing X-Envelope-To) held a NUL or
    // another control byte: its addresses cannot be trusted.
    bool HasBrokenEnvelope() const { return m_bEnvelopeBroken || (m_bStandInBroken && !m_bEnvelopeToRead); }

    CHeaderLines m_lstReceived;  // the Received values, newest first
    KVL::CString m_strEnvelopeFrom;
    CHeaderLines m_lstRecipients;  // the envelope recipients, in order
    int m_bRecipientsSet;
    KVL::CString m_strTo;
    KVL::CString m_strCc;
    KVL::CString m_strBcc;
    KVL::CString m_strReturnPath;
    KVL::CString m_strReplyTo;
    KVL::CString m_strReturnReceiptTo;
    KVL::CString m_strDispositionNotificationTo;
    KVL::CString m_strInReplyTo;
    KVL::CString m_strPrecedence;
    KVL::CString m_strAuthenticatedAs;
    KVL::CString m_strResentFor;

private:
    // To after the recipients are set, and the mark that they are.
    void SetRecipientsDone();

    bool m_bEnvelopeToRead = false;  // an X-Envelope-To field was read
    int m_nRecipientsAsRead = -1;    // recipients before a further X-Envelope-To field, or -1
    bool m_bEnvelopeFromRead = false;
    bool m_bEnvelopeFromGiven = false;  // an X-Envelope-From or Envelope-From field was read
    bool HasFromAsRead() const;
    bool m_bEnvelopeBroken = false;
    bool m_bStandInBroken = false;  // a recipient field other than X-Envelope-To
    CKeptHeader m_keptReturnReceiptTo;
    CKeptHeader m_keptDispositionNotificationTo;
    CKeptHeader m_keptEnvelopeFrom;  // the field that gave m_strEnvelopeFrom
};

// Whether a mail file could not be read for a shortage that passes (open files, memory,
// a disk error): the mail stays and is tried again later, never taken for a bad mail.
bool IsPassingReadError(int err);
// As IsPassingReadError, or its lock held by another past the wait (what Load leaves in
// errno then).
bool IsPassingLoadError(int err);

// A header value with its folding removed (CR, LF and the TAB after a line break).
KVL::CString UnfoldHeaderText(const char* text);

// A new queue file path in folder: "YYYYMMDDhhmmssPPPPCCCC.eml" (local time, process id,
// a process-wide counter), or with shortName the base-36 form of the time and a random
// number. Store it with SaveNew, which refuses a name that is taken.
KVL::CString MakeQueueFileName(const char* folder, bool shortName = false);
