// The MIME structure of a mail found in one pass over its bytes, handed in pieces of any
// size: every entity's header and body offsets, its header fields and its body's line
// count, without holding the mail. The result equals a parse of the whole mail at once.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "common/ByteSink.h"
#include "common/MimeDelimiter.h"
#include "common/MimeHeaderEnd.h"
#include "corvelle/IMAP4MessageStructure.h"

class CMimeScanner : public IByteSink {
public:
    // Header bytes of one entity kept for its fields; a longer header is parsed as far as
    // this goes (its bytes are still served whole from the file).
    static constexpr std::size_t kMaxHeaderKept = 1024 * 1024;

    // Fills root. With rootHeaderOnly the scan is done once the top header block is read
    // (ENVELOPE needs no more).
    explicit CMimeScanner(CMimeEntity& root, bool rootHeaderOnly = false);
    void Put(const char* data, std::size_t size) override;
    // The end of the mail: closes every entity still open.
    void Finish();
    // No further bytes are needed.
    bool IsDone() const { return m_bDone; }

private:
    struct Frame {
        CMimeEntity* entity;
        unsigned depth;
        bool digest;         // a part of a multipart/digest: message/rfc822 by default
        bool message = false;  // the mail or a message inside a part: ENVELOPE needs its fields
        bool inHeader = true;
        std::string header;  // the header bytes so far
        CMimeHeaderEnd headerEnd;  // where a part's header ends (the mail's own ends at its empty line)
        std::size_t bodyLF = 0;    // line ends before the body start
        CDelimiterLine delimiter;  // of a multipart being split, else one without a delimiter
        bool partOpen = false;     // the frame above is the current part
        bool closed = false;       // closing delimiter seen, or no more parts taken
    };

    // A multipart whose parts are being read: each line may be one of its delimiter lines.
    static bool IsSplitting(const Frame& frame) {
        return !frame.inHeader && !frame.closed && !frame.delimiter.GetDelimiter().empty();
    }
    void EndLine(std::size_t lineEnd, bool hasLF);
    // Hands the bytes of the current line just seen to the header end of a part being read;
    // a header that ends before this line hands the line on to what its end opens.
    void ReadPartHeader(const char* data, std::size_t size);
    // The header ends where the body begins, bodyLF line ends before it.
    void EndHeader(std::size_t index, std::size_t bodyStart, std::size_t bodyLF);
    void Push(CMimeEntity& entity, std::size_t start, unsigned depth, bool digest);
    // Closes the top frame at end; lfAtEnd line ends lie before end, last is the byte before it.
    void CloseTop(std::size_t end, std::size_t lfAtEnd, char last);

    std::vector<Frame> m_frames;
    bool m_bRootHeaderOnly;
    bool m_bDone = false;
    std::size_t m_nPos = 0;      // bytes seen
    std::size_t m_nLF = 0;       // line ends seen
    char m_last[3] = {0, 0, 0};  // the last three bytes seen, newest last
    // The current line.
    std::size_t m_nLineStart = 0;
    std::size_t m_nLineLF = 0;       // line ends before it
    char m_lineLast[3] = {0, 0, 0};  // the bytes before it
    std::string m_prefix;            // its first two bytes, which tell an empty line
    // Its bytes seen while a part's header is read (up to kMaxHeaderKept, past which no
    // delimiter line runs): the header may end before it, whatever the header's size.
    std::string m_headerLine;
};
