// The header line block.
#include "common/HeaderLines.h"

#include <cstring>
#include <limits>

#include "kvl/CException.h"

namespace {
const char kFile[] = "Common/HeaderLines";
}  // namespace

// Returns a view into m_text from the end of the line before (0 for the first line) up to the
// line's own end. Example: ends {5,9}, index 1 gives bytes 5 to 8. The view dangles once any Add
// or Remove changes m_text.
std::string_view CHeaderLines::GetLine(int index) const {
    // Checking the index here protects every caller, including RemoveAt, before m_ends is read.
    if (index < 0 || index >= GetCount()) KVL::ThrowIndexOutOfBoundsException(kFile, __LINE__);
    std::size_t at = static_cast<std::size_t>(index);
    std::size_t start = StartOf(at);
    return std::string_view(m_text).substr(start, m_ends[at] - start);
}

KVL::CString CHeaderLines::GetAt(int index) const {
    std::string_view line = GetLine(index);
    return KVL::CString(line.data(), static_cast<unsigned>(line.size()));
}

// Line ends are kept as 32-bit offsets, so text that would pass that size is refused before
// anything changes.
void CHeaderLines::AddTail(std::string_view line) {
    if (m_text.size() + line.size() > std::numeric_limits<std::uint32_t>::max())
        KVL::ThrowOutOfMemoryException(kFile, __LINE__);
    // The end is recorded before the text is appended, and it is taken back if the append throws,
    // so m_ends and m_text always describe the same lines.
    m_ends.push_back(static_cast<std::uint32_t>(m_text.size() + line.size()));
    try {
        m_text.append(line);
    } catch (...) {
        m_ends.pop_back();
        throw;
    }
}

// The pieces are measured first so that the single end recorded matches the joined line. Example:
// text of 9 bytes and pieces "ab" and "cd" record the end 13.
void CHeaderLines::AddTail(std::initializer_list<std::string_view> pieces) {
    std::size_t length = 0;
    for (std::string_view piece : pieces) length += piece.size();
    if (m_text.size() + length > std::numeric_limits<std::uint32_t>::max())
        KVL::ThrowOutOfMemoryException(kFile, __LINE__);
    m_ends.push_back(static_cast<std::uint32_t>(m_text.size() + length));
    try {
        for (std::string_view piece : pieces) m_text.append(piece);
    } catch (...) {
        // A failure partway through may leave some pieces appended, so the text is cut back to the
        // end of the previous line (9 in the example above) before the new end is dropped.
        m_text.resize(m_ends.size() > 1 ? m_ends[m_ends.size() - 2] : 0);
        m_ends.pop_back();
        throw;
    }
}

void CHeaderLines::AddHead(std::string_view line) {
    if (m_text.size() + line.size() > std::numeric_limits<std::uint32_t>::max())
        KVL::ThrowOutOfMemoryException(kFile, __LINE__);
    // A zero end goes in first and is shifted together with all the others after the text insert,
    // so it becomes line.size(). Example: ends {5,9} plus "abc" go to {0,5,9}, then {3,8,12}.
    m_ends.insert(m_ends.begin(), 0);
    try {
        m_text.insert(0, line);
    } catch (...) {
        m_ends.erase(m_ends.begin());
        throw;
    }
    // The shift runs only after the insert has succeeded; a failed insert leaves the old ends
    // unshifted.
    for (std::uint32_t& end : m_ends) end += static_cast<std::uint32_t>(line.size());
}

// Cuts the line's bytes out of the text, drops its end, and moves every later end down by its
// length. Example: ends {3,8,12}, removing index 1 (5 bytes) gives {3,7}.
void CHeaderLines::RemoveAt(int index) {
    std::string_view line = GetLine(index);
    std::size_t at = static_cast<std::size_t>(index);
    std::size_t start = StartOf(at), length = line.size();
    m_text.erase(start, length);
    m_ends.erase(m_ends.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < m_ends.size(); ++i) m_ends[i] -= static_cast<std::uint32_t>(length);
}

// Lines are compared where they lie, and each kept line moves down to write. write never passes
// start, so the bytes not yet read are never overwritten. memmove is used because a source and
// target can overlap.
int CHeaderLines::Remove(std::string_view line) {
    // One pass: the lines kept move down over those removed.
    std::size_t write = 0, kept = 0, start = 0;
    int removed = 0;
    for (std::size_t i = 0; i < m_ends.size(); ++i) {
        std::size_t end = m_ends[i];
        if (std::string_view(m_text).substr(start, end - start) == line) {
            ++removed;
        } else {
            if (write != start) std::memmove(&m_text[write], &m_text[start], end - start);
            write += end - start;
            m_ends[kept++] = static_cast<std::uint32_t>(write);
        }
        start = end;
    }
    m_text.resize(write);
    m_ends.resize(kept);
    return removed;
}

void CHeaderLines::RemoveAll() {
    m_text.clear();
    m_ends.clear();
}

// Both sizes count on top of what is already held, not as totals.
void CHeaderLines::Reserve(std::size_t bytes, std::size_t lines) {
    m_text.reserve(m_text.size() + bytes);
    m_ends.reserve(m_ends.size() + lines);
}

void CHeaderLines::ReleaseUnused() {
    // Example: 1000 bytes of text in a capacity of 7000 exceeds 2*1000+4096 = 6096 and is shrunk;
    // a capacity of 6000 is kept.
    if (m_text.capacity() > 2 * m_text.size() + 4096) m_text.shrink_to_fit();
    if (m_ends.capacity() > 2 * m_ends.size() + 1024) m_ends.shrink_to_fit();
}

// A linear scan that compares bytes exactly, with case significant.
bool CHeaderLines::Contains(std::string_view line) const {
    for (CIterator it(*this); it.HasNext(); it.Advance())
        if (it.Current() == line) return true;
    return false;
}
