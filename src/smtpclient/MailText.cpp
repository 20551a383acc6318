// The DATA text of a mail, stuffed and sent in pieces.
#include "smtpclient/MailText.h"

#include "common/DotStuffing.h"
#include "common/MimeDowngrade.h"

void CMailText::Set(const CMail& mail) {
    m_pMail = std::make_unique<CMail>(mail);
    CCountingSink count;
    Write(count);
    m_nSize = count.GetCount();
}

void CMailText::Clear() {
    m_pMail.reset();
    m_nSize = 0;
}

void CMailText::Write(IByteSink& out) const {
    // The stored mail holds the text as its sender meant it: leading dots are doubled
    // here, from the first header line on, and the dot line ends the data.
    // The header block is made from the mail each time, not kept: a large field is held
    // once, in the mail.
    // No header line goes out over 998 bytes where it can be folded.
    CDotStuffingSink stuffer(out);
    WriteText(stuffer);
    stuffer.Finish();
}

void CMailText::WriteText(IByteSink& out) const {
    if (m_pMail == nullptr) return;
    CBlockSink block(out);
    CHeaderFolder folder(block);
    m_pMail->WriteHeaderBlock(folder, CMessage::modeNoEnvelope);
    folder.Finish();
    block.Flush();
    m_pMail->WriteBody(out);
}

std::string CMailText::ToString() const {
    std::string text;
    text.reserve(m_nSize);
    CStringSink sink(text);
    Write(sink);
    return text;
}

bool CMailText::IsHeaderFoldable() const {
    if (m_pMail == nullptr) return true;
    CCountingSink count;
    CHeaderFolder folder(count);
    m_pMail->WriteHeaderBlock(folder, CMessage::modeNoEnvelope);
    folder.Finish();
    return folder.IsFolded();
}
