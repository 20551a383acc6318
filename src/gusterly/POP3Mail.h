// One message of a POP3 maildrop: a mail file of the account folder with its listed size,
// its header values and the session's deleted mark.
#pragma once
#include <cstdint>
#include <cstddef>

#include "common/Message.h"
#include "kvl/CSimpleString.h"

class CPOP3Mail : public CMail {
public:
    CPOP3Mail(const char* fileName, const char* folder, std::int64_t size);
    ~CPOP3Mail() override = default;

    // Reads the header lines (XAUTHLIST, XSENDER) and counts the octets RETR sends; false
    // when the file cannot be read or is no regular file.
    bool Preload();
    // Reads the whole file into the body with CR LF line ends; false (logged) on failure.
    bool Load();
    // Frees the body again after RETR or TOP.
    void Unload() { m_body.RemoveAll(); }
    // The unique id: the UID of a "<uid>.eml" file; for any other name a non-empty,
    // printable id made from the name, the same in every session.
    KVL::CString GetUID() const;
    KVL::CString GetPath() const;

    const KVL::CString& GetFileName() const { return m_strFileName; }
    std::int64_t GetSize() const { return m_nSize; }
    bool IsDeleted() const { return m_bDeleted; }
    void SetDeleted(bool deleted) { m_bDeleted = deleted; }

    // How much of the loaded text TOP sends: the header block with its empty line and the
    // first lines of the body (a mail without an empty line is all header). Requires Load.
    std::size_t GetTopSize(int lines) const;
    // The loaded text. Requires Load.
    const char* GetText() const { return reinterpret_cast<const char*>(m_body.GetData()); }
    std::size_t GetTextSize() const { return static_cast<std::size_t>(m_body.GetSize()); }

private:
    KVL::CString m_strFileName;
    KVL::CString m_strFolder;
    std::int64_t m_nSize;  // counted at login: what STAT, LIST and RETR report
    bool m_bDeleted = false;
};
