// CSMTPReplyReader: line splitting, the shape of reply lines and the end of a reply.
#include "smtpclient/SMTPReplyReader.h"

#include <cstdlib>

namespace {

// Whether text can be the start of a line of the reply whose first line is first (empty:
// text is the first line): a code of three digits, the first from 1 to 5 and all the same
// as the first line's, then a blank or a '-'.
bool FitsReply(const KVL::CString& text, const KVL::CString& first) {
    int length = static_cast<int>(text.GetLength());
    for (int i = 0; i < length && i < 3; ++i) {
        char c = text[i];
        if (c < '0' || c > '9' || (i == 0 && (c < '1' || c > '5'))) return false;
        if (!first.IsEmpty() && c != first[i]) return false;
    }
    return length < 4 || text[3] == ' ' || text[3] == '-';
}

}  // namespace

void CSMTPReplyReader::Reset() { *this = CSMTPReplyReader(); }

void CSMTPReplyReader::Next() {
    bool afterCR = m_bAfterCR;
    Reset();
    m_bAfterCR = afterCR;
}

KVL::CString CSMTPReplyReader::GetTranscript() const {
    if (m_strPartial.IsEmpty()) return m_strTranscript;
    return m_strTranscript + "<<< " + m_strPartial + "\n";
}

bool CSMTPReplyReader::PartialIsNoReply() const { return !FitsReply(m_strPartial, m_strText); }

void CSMTPReplyReader::EndLine() {
    KVL::CString line = m_strPartial;
    m_strPartial.Empty();
    bool fits = line.GetLength() >= 3 && FitsReply(line, m_strText);
    m_strLast = line + "\n";
    m_strText += m_strLast;
    m_strTranscript += KVL::CString("<<< ") + m_strLast;
    if (!fits) {
        m_bMalformed = true;
        return;
    }
    if (line.GetLength() == 3 || line[3] == ' ') m_nCode = std::atoi(m_strText);
}

bool CSMTPReplyReader::Feed(const char* data, int size) {
    for (int i = 0; i < size && !m_bMalformed; ++i) {
        char c = data[i];
        if (c == '\n' && m_bAfterCR) {
            m_bAfterCR = false;
            continue;
        }
        m_bAfterCR = c == '\r';
        if (m_nCode != 0) {
            // The server said more than its reply.
            if (c != '\r' && c != '\n') m_strPartial += c;
            m_bMalformed = true;
        } else if (c == '\r' || c == '\n') {
            EndLine();
        } else {
            m_strPartial += c;
            if (PartialIsNoReply()) m_bMalformed = true;
        }
    }
    if (m_strText.GetLength() + m_strPartial.GetLength() > kMaxReply) m_bMalformed = true;
    if (m_bMalformed) m_nCode = 0;
    return IsComplete();
}
