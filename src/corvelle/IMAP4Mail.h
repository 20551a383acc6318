// One parsed mail file of an IMAP4 mailbox: the mail library's mail, the file's exact
// bytes (IMAP serves them unchanged), its status (internal date, size) and a counted
// reference to its mailbox.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/ByteArray.h"
#include "common/Message.h"
#include "kvl/CFileStatus.h"
#include "kvl/CSimpleString.h"

class CIMAP4Mailbox;

class CIMAP4Mail : public CMail {
public:
    // Holds a reference of mailbox (given back by the destructor).
    explicit CIMAP4Mail(CIMAP4Mailbox* mailbox);
    ~CIMAP4Mail() override;

    // The file this mail is read from: the mailbox's "%u.eml" of uid.
    void SetUID(unsigned uid);
    void SetPath(const char* path) { m_strPath = path; }
    const KVL::CString& GetPath() const { return m_strPath; }
    unsigned GetUID() const { return m_nUID; }

    // Reads the whole file under its named lock: status, exact bytes, parsed mail.
    bool Load();
    // Reads the status of the file being read, then the mail.
    bool Read(KVL::CFile& file, bool headersOnly) override;

    // SEARCH BODY and TEXT: the exact bytes in the body (case-sensitive); an empty text
    // matches every mail.
    bool ContainsText(const char* text) const;

    // The file as stored (CR LF line ends): header block with its empty line, then body.
    const std::uint8_t* GetRawData() const { return m_raw.GetData(); }
    std::size_t GetRawSize() const { return static_cast<std::size_t>(m_raw.GetSize()); }
    // Bytes of the header block including the empty line that ends it.
    std::size_t GetHeaderSize() const { return m_nHeaderSize; }
    // The internal date (the file's write time, which APPEND sets to its date argument).
    KVL::CTime GetInternalDate() const { return m_status.m_timeCreated; }
    std::uint64_t GetSize() const { return m_status.m_nSize; }
    // Bytes the mail holds in memory: the file's bytes and the parsed body.
    std::size_t GetMemorySize() const { return GetRawSize() + static_cast<std::size_t>(m_body.GetSize()); }

    CIMAP4Mailbox* GetMailbox() const { return m_pMailbox; }

    KVL::CFileStatus m_status;
    std::atomic<int> m_nUseCount;  // users of a cached mail; CIMAP4MailCache changes it

private:
    CIMAP4Mailbox* m_pMailbox;
    KVL::CString m_strPath;
    unsigned m_nUID = 0;
    CByteArray m_raw;
    std::size_t m_nHeaderSize = 0;
    int m_nDebugLevel;
};
