// CSMTPReplyReader: line splitting and the end-of-reply rule.
#include "smtpclient/SMTPReplyReader.h"

#include <cstdlib>

void CSMTPReplyReader::Reset() {
    m_strText.Empty();
    m_strTranscript.Empty();
    m_strPartial.Empty();
    m_strLast.Empty();
    m_nCode = 0;
}

bool CSMTPReplyReader::Feed(const char* data, int size) {
    for (int i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '\r' || c == '\n') {
            if (m_strPartial.IsEmpty()) continue;
            m_strLast = m_strPartial + "\n";
            m_strText += m_strLast;
            m_strTranscript += KVL::CString("<<< ") + m_strLast;
            m_strPartial.Empty();
        } else {
            m_strPartial += c;
        }
    }
    // Only the last line of the piece is looked at; a line without a leading code does
    // not end the reply.
    if (m_nCode == 0 && m_strLast.GetLength() > 3 && m_strLast[3] != '-')
        m_nCode = m_strText.IsEmpty() ? 0 : std::atoi(m_strText);
    return m_nCode != 0;
}
