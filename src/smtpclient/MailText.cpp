// The DATA text of a mail, stuffed and sent in pieces.
#include "smtpclient/MailText.h"

#include "common/DotStuffing.h"

void CMailText::Set(const CMail& mail) {
    m_pMail = std::make_unique<CMail>(mail);
    m_strHeaders.Empty();
    m_pMail->GetHeaders(m_strHeaders, CMessage::modeNoEnvelope);
    CCountingSink count;
    Write(count);
    m_nSize = count.GetCount();
}

void CMailText::Clear() {
    m_pMail.reset();
    m_strHeaders.Empty();
    m_nSize = 0;
}

void CMailText::Write(IByteSink& out) const {
    // The stored mail holds the text as its sender meant it: leading dots are doubled
    // here, from the first header line on, and the dot line ends the data.
    CDotStuffingSink stuffer(out);
    stuffer.Put(m_strHeaders.GetBuffer(), m_strHeaders.GetLength());
    if (m_pMail != nullptr) m_pMail->WriteBody(stuffer);
    stuffer.Finish();
}

std::string CMailText::ToString() const {
    std::string text;
    text.reserve(m_nSize);
    CStringSink sink(text);
    Write(sink);
    return text;
}
