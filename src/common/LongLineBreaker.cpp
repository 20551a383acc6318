// Breaking long lines of encoded parts and of the text around parts.
#include "common/LongLineBreaker.h"

#include <cstring>

#include "common/MimeDowngrade.h"

namespace {
// Lines of base64 and quoted-printable as encoders write them (RFC 2045 6.7, 6.8).
constexpr std::size_t kEncodedWidth = 76;
}  // namespace

void CLongLineBreaker::Put(const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        SLinePiece line = NextLinePiece(data, at, size);
        if (m_bPassing || (m_strLine.empty() && line.shortWhole)) {
            // A line short enough whole in this piece, or the rest of one that passes.
            m_out.Put(data + at, line.end - at);
            if (line.ended) m_bPassing = false;
            at = line.end;
            continue;
        }
        m_strLine.append(data + at, line.end - at);
        at = line.end;
        Break(line.ended);
        if (line.ended || m_bPassing) {
            m_out.Put(m_strLine.data(), m_strLine.size());
            m_strLine.clear();
        }
    }
}

void CLongLineBreaker::Finish() {
    Break(false);
    m_out.Put(m_strLine.data(), m_strLine.size());
    m_strLine.clear();
    m_bPassing = false;
}

void CLongLineBreaker::Break(bool ended) {
    for (;;) {
        std::size_t length = m_strLine.size();
        if (ended && length > 0 && m_strLine[length - 1] == '\n') --length;
        if (ended && length > 0 && m_strLine[length - 1] == '\r') --length;
        // A CR last may still be the line end's.
        if (!ended && length > 0 && m_strLine[length - 1] == '\r') --length;
        if (length <= kMaxTextLineLength) return;
        std::size_t at = BreakAt(length);
        if (at == 0) {
            m_bBroken = false;
            m_bPassing = true;
            return;
        }
        m_out.Put(m_strLine.data(), at);
        m_out.Put(m_mode == EMode::quotedPrintable ? "=\r\n" : "\r\n", m_mode == EMode::quotedPrintable ? 3 : 2);
        m_strLine.erase(0, at);
    }
}

std::size_t CLongLineBreaker::BreakAt(std::size_t length) const {
    const std::string& line = m_strLine;
    switch (m_mode) {
    case EMode::base64:
        return kEncodedWidth;
    case EMode::quotedPrintable: {
        // The soft line break's "=" counts: no "=XX" is split.
        std::size_t at = kEncodedWidth - 1;
        if (line[at - 1] == '=') return at - 1;
        if (line[at - 2] == '=') return at - 2;
        return at;
    }
    case EMode::outsideParts:
        // A line that begins like a delimiter line is left as it is; no new line begins so.
        if (line.compare(0, 2, "--") == 0) return 0;
        for (std::size_t at = kMaxTextLineLength; at > 0 && at < length; --at)
            if (line[at] != '-') return at;
        return 0;
    }
    return 0;
}
