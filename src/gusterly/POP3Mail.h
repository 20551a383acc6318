// One message of a POP3 maildrop: a mail file of the account folder with its listed size
// and the session's deleted mark. Only that is kept for every mail; the text is read for
// RETR and TOP (in pieces, never whole), the header for XSENDER and XAUTHLIST, when the
// command needs it.
#pragma once
#include <cstdint>
#include <cstddef>

#include "gusterly/POP3SizeCache.h"
#include "kvl/CSimpleString.h"

class IByteSink;
namespace KVL {
class CFile;
}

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

    // Opens the file in the open folder for RETR and TOP; writers are kept out while it is
    // open. False (logged) when it cannot be read.
    bool Open(int folder, KVL::CFile& file) const;
    // Writes the text that RETR sends (CR LF line ends, no NUL bytes) from the open file to
    // out, a piece at a time; with lines >= 0 only what TOP sends: the header block with its
    // empty line and that many lines of the body (a mail without an empty line is all
    // header), reading no further than that. Raises KVL::CFileException on a read error.
    void WriteText(KVL::CFile& file, int lines, IByteSink& out) const;
    // The X-Authenticated-As value of the header of the file in the open folder; empty
    // when it has none or the file cannot be read.
    KVL::CString ReadAuthenticatedAs(int folder) const;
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

private:
    const char* m_pszFileName;
    std::int64_t m_nSize;  // counted at login: what STAT, LIST and RETR report
    std::uint64_t m_nUID = 0;
    bool m_bHasUID = false;  // the name is "<uid>.<...>"
    bool m_bDeleted = false;
};
