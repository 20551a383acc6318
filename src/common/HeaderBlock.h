// The header block of a mail as its bytes come in: where it ends and whether it stays
// within a limit, found without holding any of it.
#pragma once
#include <cstddef>

#include "common/ByteSink.h"

// The block is every line up to and with the line that ends it: a line of white space
// only that continues no field (the mail reader's rule). Without such a line the whole
// mail is header block.
class CHeaderBlockMeter {
public:
    // below: the bytes go below a field already written (a writer's own lines on top of a
    // mail), so a first line that begins with a blank continues that field.
    explicit CHeaderBlockMeter(std::size_t limit, bool below = false) : m_nLimit(limit), m_bFirstLine(!below) {}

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
    bool m_bFirstLine;
    ELine m_eLine = ELine::start;
};

// Hands a mail on to out while its header block stays within the limit: once the block is
// past it, nothing more goes on (IsOver), and the writer drops what it wrote. So the suite
// never writes a mail file whose header block its readers would refuse.
class CHeaderBlockGuard : public IByteSink {
public:
    CHeaderBlockGuard(IByteSink& out, std::size_t limit) : m_out(out), m_meter(limit) {}
    void Put(const char* data, std::size_t size) override;
    bool IsOver() const { return m_bOver; }

private:
    IByteSink& m_out;
    CHeaderBlockMeter m_meter;
    bool m_bOver = false;
};
