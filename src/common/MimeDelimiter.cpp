// Delimiter lines and the walk of a multipart body's parts, over memory or a body file.
#include "common/MimeDelimiter.h"

#include <algorithm>
#include <cstring>

#include "common/BodyFile.h"

CDelimiterLine::CDelimiterLine(std::string delimiter) : m_strDelimiter(std::move(delimiter)) {}

void CDelimiterLine::Reset() {
    m_kind = EKind::undecided;
    m_step = EStep::name;
    m_nMatched = 0;
    m_bClose = false;
    m_nLength = 0;
}

std::size_t CDelimiterLine::Put(const char* data, std::size_t size) {
    std::size_t at = 0;
    if (m_kind == EKind::undecided && m_strDelimiter.empty()) Decide(EKind::text);
    while (at < size && m_kind == EKind::undecided) {
        char c = data[at];
        switch (m_step) {
        case EStep::name: {
            // The delimiter's own bytes, compared a run at a time.
            std::size_t n = std::min(size - at, m_strDelimiter.size() - m_nMatched);
            if (std::memcmp(data + at, m_strDelimiter.data() + m_nMatched, n) != 0) {
                Decide(EKind::text);
                break;
            }
            at += n;
            m_nMatched += n;
            if (m_nMatched == m_strDelimiter.size()) m_step = EStep::padding;
            continue;
        }
        case EStep::dash:
            if (c != '-') {
                Decide(EKind::text);
                break;
            }
            m_bClose = true;
            m_step = EStep::padding;
            ++at;
            continue;
        case EStep::padding:
            if (c == '-' && !m_bClose && m_nLength + at == m_strDelimiter.size()) {
                m_step = EStep::dash;
            } else if (c == '\r') {
                m_step = EStep::cr;
            } else if (c == '\n') {
                Decide(m_bClose ? EKind::close : EKind::delimiter);
            } else if (c != ' ' && c != '\t') {
                Decide(EKind::text);
                break;
            }
            ++at;
            continue;
        case EStep::cr:
            if (c != '\n') {
                Decide(EKind::text);
                break;
            }
            Decide(m_bClose ? EKind::close : EKind::delimiter);
            ++at;
            continue;
        }
    }
    m_nLength += at;
    return at;
}

void CDelimiterLine::Finish() {
    if (m_kind != EKind::undecided) return;
    bool whole = !m_strDelimiter.empty() && (m_step == EStep::padding || m_step == EStep::cr);
    Decide(!whole ? EKind::text : m_bClose ? EKind::close : EKind::delimiter);
}

CMimeMemoryBytes::CMimeMemoryBytes(const std::uint8_t* data, std::size_t size)
    : m_pData(reinterpret_cast<const char*>(data)), m_nSize(data != nullptr ? size : 0) {
    if (const void* nul = m_nSize ? std::memchr(m_pData, 0, m_nSize) : nullptr)
        m_nSize = static_cast<std::size_t>(static_cast<const char*>(nul) - m_pData);
}

std::uint64_t CMimeMemoryBytes::Find(std::uint64_t base, std::uint64_t from, std::uint64_t end, std::string_view needle,
                                     bool lineStart) const {
    end = std::min<std::uint64_t>(end, m_nSize);
    while (!needle.empty() && from < end) {
        const void* found = memmem(m_pData + from, end - from, needle.data(), needle.size());
        if (found == nullptr) return npos;
        std::uint64_t at = static_cast<std::uint64_t>(static_cast<const char*>(found) - m_pData);
        if (!lineStart || at == base || m_pData[at - 1] == '\n') return at;
        from = at + 1;
    }
    return npos;
}

void CMimeMemoryBytes::Read(std::uint64_t offset, std::uint64_t end,
                            const std::function<bool(const char*, std::size_t)>& put) const {
    end = std::min<std::uint64_t>(end, m_nSize);
    if (offset < end) put(m_pData + offset, static_cast<std::size_t>(end - offset));
}

std::uint64_t CMimeFileBytes::Find(std::uint64_t base, std::uint64_t from, std::uint64_t end, std::string_view needle,
                                   bool lineStart) const {
    if (needle.empty() || from >= end || end - from < needle.size()) return npos;
    // The window holds the byte before from (when there is one) for the line-start test.
    std::uint64_t windowStart = from > base ? from - 1 : from;
    std::string window;
    std::size_t next = static_cast<std::size_t>(from - windowStart);  // first start not yet tried
    std::uint64_t result = npos;
    m_file.Read(windowStart, end - windowStart, [&](const char* data, std::size_t size) {
        window.append(data, size);
        for (std::size_t at; (at = window.find(needle, next)) != std::string::npos;) {
            std::uint64_t absolute = windowStart + at;
            if (!lineStart || absolute == base || (at > 0 && window[at - 1] == '\n')) {
                result = absolute;
                return false;
            }
            next = at + 1;
        }
        // Every start before the last needle.size() - 1 bytes is tried; the rest stays,
        // with the byte in front of it.
        if (window.size() >= needle.size()) {
            next = std::max(next, window.size() - needle.size() + 1);
            std::size_t drop = window.size() - needle.size();
            window.erase(0, drop);
            windowStart += drop;
            next -= drop;
        }
        return true;
    });
    return result;
}

void CMimeFileBytes::Read(std::uint64_t offset, std::uint64_t end,
                          const std::function<bool(const char*, std::size_t)>& put) const {
    if (offset < end) m_file.Read(offset, end - offset, put);
}

namespace {

// The next delimiter line at or after from; npos when there is none. line is left with
// what it read of that line.
std::uint64_t NextDelimiterLine(const IMimeBytes& bytes, std::uint64_t begin, std::uint64_t from, std::uint64_t end,
                                CDelimiterLine& line) {
    const std::string& delimiter = line.GetDelimiter();
    for (;;) {
        std::uint64_t at = bytes.Find(begin, from, end, delimiter, true);
        if (at == IMimeBytes::npos) return at;
        line.Reset();
        auto put = [&](const char* data, std::size_t size) {
            line.Put(data, size);
            return !line.IsDecided();
        };
        // A line is mostly decided within a few bytes past the delimiter: only those are read
        // first, not a whole piece of a file.
        std::uint64_t near = std::min(end, at + delimiter.size() + 64);
        bytes.Read(at, near, put);
        if (!line.IsDecided()) bytes.Read(near, end, put);
        line.Finish();
        if (line.IsDelimiter()) return at;
        from = at + 1;
    }
}

// Where the text in front of the delimiter line at `at` ends: its line end (CR LF, or a LF
// alone) belongs to the delimiter line; never before from.
std::uint64_t BeforeLineEnd(const IMimeBytes& bytes, std::uint64_t from, std::uint64_t at) {
    std::uint64_t start = at - std::min<std::uint64_t>(at - from, 2);
    std::string last;
    bytes.Read(start, at, [&](const char* data, std::size_t size) {
        last.append(data, size);
        return true;
    });
    if (last.size() == 2 && last == "\r\n") return at - 2;
    if (!last.empty() && last.back() == '\n') return at - 1;
    return at;
}

}  // namespace

unsigned WalkMultipart(const IMimeBytes& bytes, std::uint64_t begin, std::uint64_t end, const std::string& delimiter,
                       unsigned maxParts, const std::function<bool(const SMimeRange&)>& found, SMimeRange* preamble) {
    if (delimiter.empty() || begin >= end) return 0;
    CDelimiterLine line(delimiter);
    std::uint64_t at = NextDelimiterLine(bytes, begin, begin, end, line);
    if (at == IMimeBytes::npos) return 0;
    if (preamble != nullptr) *preamble = SMimeRange{begin, BeforeLineEnd(bytes, begin, at) - begin};
    unsigned count = 0;
    while (count < maxParts && line.GetKind() == CDelimiterLine::EKind::delimiter) {
        std::uint64_t start = at + line.GetLength();
        at = NextDelimiterLine(bytes, begin, start, end, line);
        ++count;
        // The last part of a multipart that no close delimiter ends runs to its end.
        std::uint64_t stop = at == IMimeBytes::npos ? end : BeforeLineEnd(bytes, start, at);
        if (!found(SMimeRange{start, stop - start}) || at == IMimeBytes::npos) break;
    }
    return count;
}
