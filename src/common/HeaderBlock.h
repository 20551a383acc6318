// The header block of a mail as its bytes come in: where it ends and whether it stays
// within a limit, found without holding any of it.
#pragma once
#include <cstddef>

// The block is every line up to and with the line that ends it: a line of white space
// only that continues no field (the mail reader's rule). Without such a line the whole
// mail is header block.
class CHeaderBlockMeter {
public:
    explicit CHeaderBlockMeter(std::size_t limit) : m_nLimit(limit) {}

    // The next bytes of the mail, from its first byte on, in pieces split anywhere.
    void Put(const char* data, std::size_t size);
    // The mail ended: a block without its ending line ends here.
    void Finish();

    bool IsEnded() const { return m_bEnded; }
    // More than limit bytes belong to the block (known as soon as they have come).
    bool IsOver() const { return GetSize() > m_nLimit; }
    // Bytes of the block so far, or all of it once it ended.
    std::size_t GetSize() const { return m_nSize; }

private:
    enum class ELine { start, blank, text };

    std::size_t m_nLimit;
    std::size_t m_nSize = 0;
    bool m_bEnded = false;
    bool m_bFirstLine = true;
    ELine m_eLine = ELine::start;
};
