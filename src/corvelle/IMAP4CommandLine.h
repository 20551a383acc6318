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
    // One line without its CR LF (see CProtocolReader::ReadLine for the results); for a
    // dropped line (LineTooLong, BadByte) end gets its last bytes, which tell whether it
    // announced a literal.
    virtual EReceiveResult ReadLine(std::string& line, int maxLength, std::string& end) = 0;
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
// holds what was read (its first line gives the tag for the BAD reply), and what the
// client sends of the command without waiting has been read and dropped.
EIMAP4ReadResult ReadIMAP4Command(IIMAP4CommandSource& source, CIMAP4CommandText& command);

// The rest of a command that is refused or ends early, from the end of the line just read:
// while that line ends in a non-synchronizing literal, the literal and the line after it
// are read and dropped. A synchronizing literal ends it: the client waits for a "+" it
// does not get. False when the connection ended, or when a literal too large to count
// was announced (the connection must then be closed: where its bytes end is unknown).
bool SkipCommandRest(IIMAP4CommandSource& source, std::string lineEnd);

// APPEND's message literal from its announcement to the end of its command. The command
// may take the bytes; Finish reads and drops whatever it left of them and of the command,
// so that, whatever failed on the way, no byte of the literal is taken for a command.
class CIMAP4PendingMessage {
public:
    enum class EEnd {
        Ok,        // the command ended right after the message
        Trailing,  // more followed the message (read and dropped): the command is refused
        Closed,    // the connection ended
    };

    // The message that command announces, if any; nothing of it read yet.
    void Reset(const CIMAP4CommandText& command);
    // Announced and not yet begun: a command may still take it.
    bool IsPending() const { return m_bAnnounced && !m_bBegun && !m_bFinished; }
    std::uint64_t GetSize() const { return m_nSize; }
    bool IsNonSync() const { return m_bNonSync; }
    // The command takes the bytes: a client that waits for the continuation request
    // (the caller sends it) now sends them.
    void Begin();
    // Up to count of the message's bytes appended to data; false when the connection closed.
    bool Read(IIMAP4CommandSource& source, std::size_t count, std::string& data);
    // The message's bytes the command did not read, the line after them and what that line
    // announces. Once finished, the same result again.
    EEnd Finish(IIMAP4CommandSource& source);

private:
    bool m_bAnnounced = false;
    bool m_bBegun = false;
    bool m_bFinished = false;
    bool m_bNonSync = false;
    std::uint64_t m_nSize = 0;
    std::uint64_t m_nLeft = 0;  // bytes not read since Begin
    EEnd m_end = EEnd::Ok;
};

// The tag of a line for a reply: the first word when it is a valid tag, else "*".
std::string ExtractTag(const std::string& text);
