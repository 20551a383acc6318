// An IMAP4 command as the client sends it: lines with their literals read into one text,
// then split into tokens by RFC 3501's grammar (atoms, quoted strings, literals, lists).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ProtocolReader.h"

// Limits of one command; a client that goes beyond them gets a BAD reply and the session
// stays in step. RFC 7162 asks servers to take lines of at least 8192 bytes.
inline constexpr int kIMAP4MaxLine = 65536;          // bytes of one line without its CR LF
inline constexpr int kIMAP4MaxLiteral = 65536;       // bytes of one literal
inline constexpr int kIMAP4MaxCommand = 4 * 65536;   // bytes of a whole command with its literals

enum class EIMAP4TokenKind {
    Atom,     // also NIL, numbers, sequence sets and items with their [section]<partial>
    Quoted,   // the text without quotes, escapes resolved
    Literal,  // the literal's bytes
    List,     // the text between the outer parentheses, as sent
};

struct CIMAP4Token {
    EIMAP4TokenKind kind = EIMAP4TokenKind::Atom;
    std::string text;

    // A string argument: an atom, a quoted string or a literal.
    bool IsString() const { return kind != EIMAP4TokenKind::List; }
};

// Literal spans of a read command: where the literal's bytes begin in the text, and how many.
struct CIMAP4LiteralSpan {
    std::size_t offset;
    std::size_t length;
};

// A whole command: its lines joined by CR LF with each literal's bytes in place after the
// line that announced it.
struct CIMAP4CommandText {
    std::string text;
    std::vector<CIMAP4LiteralSpan> literals;
    // APPEND's message literal: announced at the end of text (the announcement is cut
    // off), not read. The command checks its arguments first, then asks for the bytes.
    bool bMessagePending = false;
    std::uint64_t nMessageSize = 0;
    bool bMessageNonSync = false;
};

// Splits a command into tokens. False with the reason in error for a text that does not
// follow the grammar (an unclosed quote, list or bracket, a stray ")", a bad literal).
bool TokenizeCommand(const CIMAP4CommandText& command, std::vector<CIMAP4Token>& tokens, std::string& error);
// The same for a single line without literals (tests, and lines read inside a command).
bool TokenizeCommandLine(const std::string& line, std::vector<CIMAP4Token>& tokens, std::string& error);

// Where the command reader gets lines and literals and sends its continuation requests.
class IIMAP4CommandSource {
public:
    virtual ~IIMAP4CommandSource() = default;
    // One line without its CR LF (see CProtocolReader::ReadLine for the results).
    virtual EReceiveResult ReadLine(std::string& line, int maxLength) = 0;
    // Exactly count bytes appended to data; false when the connection closed.
    virtual bool ReadLiteral(std::size_t count, std::string& data) = 0;
    // Skips count bytes (a refused literal the client sends without waiting).
    virtual bool SkipLiteral(std::size_t count) = 0;
    // "+ go ahead": the client may send the literal it announced.
    virtual void SendContinuation() = 0;
};

enum class EIMAP4ReadResult {
    Ok,
    Closed,           // the connection ended: the session ends
    LineTooLong,      // a line over kIMAP4MaxLine: refused, in step
    LiteralTooLarge,  // a literal over its limit: refused without a continuation, in step
    BadByte,          // NUL or bare CR in a line: refused, in step
};

// The literal a line announces at its end: "{n}" or the non-synchronizing "{n+}"; false
// when the line does not end in one. Sizes beyond the limits are still reported.
bool FindLiteralAnnouncement(const std::string& line, std::size_t& count, bool& nonSync, std::size_t& at);

// Reads one command: its first line and, for each literal announced at a line's end, the
// continuation request, the literal and the following line. On a refusal, command.text
// holds what was read (its first line gives the tag for the BAD reply).
EIMAP4ReadResult ReadIMAP4Command(IIMAP4CommandSource& source, CIMAP4CommandText& command);

// The tag of a line for a reply: the first word when it is a valid tag, else "*".
std::string ExtractTag(const std::string& text);
