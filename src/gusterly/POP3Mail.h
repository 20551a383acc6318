// One message of a POP3 maildrop: a mail file of the account folder with its listed size
// and the session's deleted mark. Only that is kept for every mail; the text is read for
// RETR and TOP, the header for XSENDER and XAUTHLIST, when the command needs it.
#pragma once
#include <cstdint>
#include <cstddef>
#include <memory>

#include "gusterly/POP3SizeCache.h"
#include "kvl/CSimpleString.h"

class CMessagePart;

class CPOP3Mail {
public:
    // fileName must outlive the mail: the maildrop keeps every name in one block.
    CPOP3Mail(const char* fileName, std::int64_t size);
    CPOP3Mail(CPOP3Mail&&) noexcept;
    CPOP3Mail& operator=(CPOP3Mail&&) noexcept;
    ~CPOP3Mail();

    // Counts the octets RETR sends of the file name in the open folder: a file with bare CR
    // or LF or with NUL bytes is sent with CR LF line ends and without the NULs, so its
    // file size would be wrong. key is the version of the file that was read. buffer holds
    // bufferSize bytes, reused from mail to mail. False (logged) when the file cannot be
    // read or is no regular file.
    static bool CountOctets(int folder, const char* name, std::uint8_t* buffer, std::size_t bufferSize,
                            SPOP3FileKey& key, std::int64_t& octets);

    // Reads the whole file into memory with CR LF line ends; false (logged) on failure.
    bool Load(const KVL::CString& folder);
    // Frees the text again after RETR or TOP.
    void Unload();
    // The X-Authenticated-As value of the file's header; empty when it has none or the
    // file cannot be read.
    KVL::CString ReadAuthenticatedAs(const KVL::CString& folder) const;
    // The unique id: the UID of a "<uid>.eml" file; for any other name a non-empty,
    // printable id made from the name, the same in every session.
    KVL::CString GetUID() const;
    KVL::CString GetPath(const KVL::CString& folder) const;

    const char* GetFileName() const { return m_pszFileName; }
    std::int64_t GetSize() const { return m_nSize; }
    bool IsDeleted() const { return m_bDeleted; }
    void SetDeleted(bool deleted) { m_bDeleted = deleted; }
    // Message numbers follow the UIDs of "<uid>.eml" names; other names come after them, by name.
    bool ComesBefore(const CPOP3Mail& other) const;

    // How much of the loaded text TOP sends: the header block with its empty line and the
    // first lines of the body (a mail without an empty line is all header). Requires Load.
    std::size_t GetTopSize(int lines) const;
    // The loaded text. Requires Load.
    const char* GetText() const;
    std::size_t GetTextSize() const;

private:
    const char* m_pszFileName;
    std::int64_t m_nSize;  // counted at login: what STAT, LIST and RETR report
    std::uint64_t m_nUID = 0;
    bool m_bHasUID = false;  // the name is "<uid>.<...>"
    bool m_bDeleted = false;
    std::unique_ptr<CMessagePart> m_pText;  // while RETR or TOP sends it
};
