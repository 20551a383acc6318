// Where the header block of a MIME part ends, read as MIME readers read it: at its empty
// line, or before the first line that is neither a field nor the continuation of one (the
// body then begins with that line, with no empty line in front of it).
#pragma once
#include <cstddef>
#include <cstdint>

class CMimeHeaderEnd {
public:
    // Takes bytes of the part from its start, in pieces split anywhere; returns how many it
    // took: fewer than size once decided.
    std::size_t Put(const char* data, std::size_t size);
    // The part ends here: what is read so far is header.
    void Finish();
    bool IsDecided() const { return m_bDecided; }
    // Bytes of the header lines, with their line ends.
    std::uint64_t GetHeaderLength() const { return m_nHeaderLength; }
    // Where the body begins: after the empty line, or at the header's end when none is.
    std::uint64_t GetBodyStart() const { return m_nBodyStart; }
    bool HasEmptyLine() const { return m_nBodyStart != m_nHeaderLength; }

private:
    enum class EStep { lineStart, cr, name, rest };
    void Decide(std::uint64_t header, std::uint64_t body);

    EStep m_step = EStep::lineStart;
    std::uint64_t m_nPos = 0;        // bytes taken
    std::uint64_t m_nLineStart = 0;  // where the current line begins
    std::size_t m_nName = 0;         // bytes of the field name so far
    bool m_bFromLine = true;         // the name so far is a prefix of "From"
    bool m_bDecided = false;
    std::uint64_t m_nHeaderLength = 0;
    std::uint64_t m_nBodyStart = 0;
};
