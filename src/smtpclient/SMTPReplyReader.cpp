// CSMTPReplyReader: line splitting and the end-of-reply rule.
#include "smtpclient/SMTPReplyReader.h"

#include <cstdlib>

namespace {

// "250", "250 text", "250-text": three digits and then the end, a blank or a '-'.
bool IsReplyLine(const KVL::CString& line) {
    for (int i = 0; i < 3; ++i)
        if (static_cast<int>(line.GetLength()) <= i || line[i] < '0' || line[i] > '9') return false;
    return line.GetLength() == 3 || line[3] == ' ' || line[3] == '-';
}

}  // namespace

void CSMTPReplyReader::Reset() {
    m_strText.Empty();
    m_strTranscript.Empty();
    m_strPartial.Empty();
    m_strLast.Empty();
    m_nCode = 0;
    m_bMalformed = false;
}

bool CSMTPReplyReader::Feed(const char* data, int size) {
    for (int i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '\r' || c == '\n') {
            if (m_strPartial.IsEmpty()) continue;
            if (!IsReplyLine(m_strPartial)) m_bMalformed = true;
            m_strLast = m_strPartial + "\n";
            m_strText += m_strLast;
            m_strTranscript += KVL::CString("<<< ") + m_strLast;
            m_strPartial.Empty();
        } else {
            m_strPartial += c;
        }
    }
    if (m_strText.GetLength() + m_strPartial.GetLength() > kMaxReply) m_bMalformed = true;
    if (m_bMalformed) {
        m_nCode = 0;
        return true;
    }
    // Only the last line of the piece is looked at.
    if (m_nCode == 0 && m_strLast.GetLength() > 3 && m_strLast[3] != '-')
        m_nCode = m_strText.IsEmpty() ? 0 : std::atoi(m_strText);
    return m_nCode != 0;
}
