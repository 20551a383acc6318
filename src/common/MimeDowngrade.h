// Mail text in the form a server takes: the parts with bytes above 127 (for a server
// without 8BITMIME) or with lines longer than SMTP carries are sent as quoted-printable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ByteSink.h"
#include "common/Message.h"

// The longest line SMTP carries, without its CR LF (RFC 5321 4.5.3.1.6).
constexpr std::size_t kMaxTextLineLength = 998;

// The next line of a piece, from at: where it ends (after its LF, or at the piece's end),
// whether its LF is in the piece, and whether it is whole and short enough to go on as it
// stands. The line sinks that fold or break long lines pass such lines on untouched.
struct SLinePiece {
    std::size_t end;
    bool ended;
    bool shortWhole;
};
SLinePiece NextLinePiece(const char* data, std::size_t at, std::size_t size);

// True when data holds a byte above 127.
bool HasEightBitBytes(const std::uint8_t* data, std::size_t size);

// Looks at text handed in pieces (split anywhere) for what not every server takes.
class CTextScan : public IByteSink {
public:
    void Put(const char* data, std::size_t size) override;
    bool HasEightBit() const { return m_bEightBit; }
    // A line over kMaxTextLineLength bytes, the last one counted even without its line end.
    bool HasLongLine() const;

private:
    bool m_bEightBit = false;
    bool m_bLongLine = false;
    std::size_t m_nRun = 0;  // bytes since the last LF
    bool m_bCR = false;      // the last byte was a CR
};

// A header block handed in pieces (split anywhere), with every line over
// kMaxTextLineLength bytes folded before a blank or tab (the last one that leaves the line
// short enough, after the field name and after some text): unfolded, the field reads as
// before; no fold leaves a line of blanks alone. A line with no such blank goes on as it
// stands, and IsFolded turns false.
class CHeaderFolder : public IByteSink {
public:
    explicit CHeaderFolder(IByteSink& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override;
    // The end of the block: a line still held goes on.
    void Finish();
    // Every long line could be folded.
    bool IsFolded() const { return m_bFolded; }

private:
    // Pieces of one line: a LF, if any, is their last byte.
    void Hold(const char* data, std::size_t size);
    void Take(char c);
    void Fold();

    IByteSink& m_out;
    std::string m_strLine;     // the current line, held while it may still need a fold
    bool m_bPassing = false;   // the rest of the line goes on as it stands
    bool m_bWaiting = false;   // too long, with blanks alone after its last place to fold
    bool m_bFolded = true;
};

// What a mail's text holds that not every server takes as it stands.
struct STextForm {
    bool bEightBit = false;        // a byte above 127, in the header block or the body
    bool bLongLines = false;       // a body line over kMaxTextLineLength bytes
    bool bLongHeaderLines = false;  // a header line over kMaxTextLineLength bytes
};
STextForm ExamineText(const CMail& mail);
// True when the part's body (in memory or in its file) holds a byte above 127.
bool HasEightBitBody(const CMessagePart& part);

// Encodes every part of the mail's body that holds bytes above 127 (unless eightBitTaken)
// or a line over kMaxTextLineLength bytes, and is neither Base64 nor quoted-printable
// already, as quoted-printable, and names that encoding in the part's header; a multipart
// or message part is walked into (to kMaxMimeDepth). True when anything changed.
bool EncodeEightBitParts(CMail& mail, bool eightBitTaken = false);
