// The text of one mail as it goes after DATA: the header block and the body with leading
// dots doubled, ended by the line that holds one dot. The body is read from the mail file
// in pieces as it is sent, so a large mail is never held whole.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "common/ByteSink.h"
#include "common/Message.h"

class CMailText {
public:
    // The header block of mail without envelope lines, then its body; measured here.
    void Set(const CMail& mail);
    void Clear();
    // Bytes Write hands out (the SIZE of MAIL FROM).
    std::size_t GetSize() const { return m_nSize; }
    // Hands the text to out in pieces; raises what reading the body or out raises.
    void Write(IByteSink& out) const;
    // The same text before its dots are doubled and the dot line is added.
    void WriteText(IByteSink& out) const;
    std::string ToString() const;
    // Whether every header line over 998 bytes has a blank that Write folds it at.
    bool IsHeaderFoldable() const;

private:
    std::unique_ptr<CMail> m_pMail;
    std::size_t m_nSize = 0;
};
