// The end of a part's header block, found a byte at a time over pieces of any size.
#include "common/MimeHeaderEnd.h"

namespace {
// A byte of a field name: printable US-ASCII but the colon.
bool IsNameByte(char c) { return c >= '!' && c <= '~' && c != ':'; }
}  // namespace

void CMimeHeaderEnd::Decide(std::uint64_t header, std::uint64_t body) {
    m_bDecided = true;
    m_nHeaderLength = header;
    m_nBodyStart = body;
}

std::size_t CMimeHeaderEnd::Put(const char* data, std::size_t size) {
    std::size_t at = 0;
    for (; at < size && !m_bDecided; ++at, ++m_nPos) {
        char c = data[at];
        switch (m_step) {
        case EStep::lineStart:
            m_nLineStart = m_nPos;
            m_nName = 0;
            m_bFromLine = true;
            if (c == '\r') m_step = EStep::cr;
            else if (c == '\n') Decide(m_nPos, m_nPos + 1);
            else if (c == ' ' || c == '\t' || c == ':') m_step = EStep::rest;
            else if (IsNameByte(c)) m_step = EStep::name, m_nName = 1, m_bFromLine = c == 'F';
            else Decide(m_nPos, m_nPos);
            break;
        case EStep::cr:
            // An empty line ends the header; a CR with text after it begins the body.
            if (c == '\n') Decide(m_nLineStart, m_nPos + 1);
            else Decide(m_nLineStart, m_nLineStart);
            break;
        case EStep::name:
            if (c == ':' || (c == ' ' && m_bFromLine && m_nName == 4)) {
                // A field, or the "From " line of a mailbox.
                m_step = EStep::rest;
            } else if (IsNameByte(c)) {
                m_bFromLine = m_bFromLine && m_nName < 4 && c == "From"[m_nName];
                ++m_nName;
            } else {
                Decide(m_nLineStart, m_nLineStart);
            }
            break;
        case EStep::rest:
            if (c == '\n') m_step = EStep::lineStart;
            break;
        }
    }
    return at;
}

void CMimeHeaderEnd::Finish() {
    if (m_bDecided) return;
    // A line begun that is no field yet is the body's first line.
    if (m_step == EStep::name || m_step == EStep::cr) Decide(m_nLineStart, m_nLineStart);
    else Decide(m_nPos, m_nPos);
}
