// Finding the end of a mail's header block in pieces.
#include "common/HeaderBlock.h"

#include <cstring>

namespace {
// White space as the mail reader trims it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

void CHeaderBlockMeter::Put(const char* data, std::size_t size) {
    std::size_t pos = 0;
    while (pos < size && !m_bEnded) {
        if (m_eLine == ELine::start) {
            char c = data[pos];
            // A line that begins with a blank continues the field before it; the first
            // line continues nothing.
            bool continued = !m_bFirstLine && (c == ' ' || c == '\t');
            m_eLine = !continued && IsBlank(c) ? ELine::blank : ELine::text;
            m_bFirstLine = false;
        }
        if (m_eLine == ELine::blank) {
            // Still white space only: at its line end the block ends.
            while (pos < size && IsBlank(data[pos]) && data[pos] != '\n') ++pos;
            if (pos == size) break;
            if (data[pos] == '\n') {
                m_bEnded = true;
                ++pos;
                break;
            }
            m_eLine = ELine::text;
        }
        const void* lf = std::memchr(data + pos, '\n', size - pos);
        if (lf == nullptr) {
            pos = size;
            break;
        }
        pos = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        m_eLine = ELine::start;
    }
    m_nSize += pos;
}

void CHeaderBlockMeter::Finish() { m_bEnded = true; }

void CHeaderBlockGuard::Put(const char* data, std::size_t size) {
    if (m_bOver) return;
    if (!m_meter.IsEnded()) {
        m_meter.Put(data, size);
        m_bOver = m_meter.IsOver();
        if (m_bOver) return;
    }
    m_out.Put(data, size);
}
