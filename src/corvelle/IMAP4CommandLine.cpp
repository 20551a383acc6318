// Reading and tokenizing IMAP4 commands (RFC 3501, section 9).
#include "corvelle/IMAP4CommandLine.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "kvl/CharSet.h"

namespace {

// Accepts only printable ASCII: 0x20 and below (blank, controls) and 0x7f and above (DEL,
// non-ASCII) are refused, and so are the listed specials, which are parentheses, brace, list
// wildcards, quote, backslash and "+".
bool IsTagChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return !KVL::IsCharIn("(){%*\"\\+", static_cast<char>(c));
}

// The FETCH items whose "[section]" may hold blanks, lists and strings; in any other
// atom "[" is an ordinary character (RFC 3501).
bool OpensSection(std::string_view word) {
    // Compares whole words case-insensitively, so "body.peek" matches while "BODYSTRUCTURE" or
    // "BODYX" do not, because their length differs.
    for (const char* name : {"BODY", "BODY.PEEK", "BINARY", "BINARY.PEEK", "BINARY.SIZE"})
        if (word.size() == std::strlen(name) && strncasecmp(word.data(), name, word.size()) == 0) return true;
    return false;
}

// One pass over one command text with m_pos as the cursor. It holds references to the caller's
// text, literal spans, token vector and error string, so it must not outlive them; TokenizeCommand
// builds and runs it once.
class CTokenizer {
public:
    CTokenizer(const CIMAP4CommandText& command, std::vector<CIMAP4Token>& tokens, std::string& error)
        : m_text(command.text), m_literals(command.literals), m_tokens(tokens), m_error(error) {}

    // Blanks before, between and after tokens are skipped. On failure the tokens read before the
    // error stay in the vector. Example: "a1 FETCH 1 (FLAGS)" gives the atoms a1, FETCH and 1,
    // then the list "FLAGS".
    bool Run() {
        m_tokens.clear();
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == ' ') {
                ++m_pos;
                continue;
            }
            CIMAP4Token token;
            bool ok;
            if (c == '"') ok = Quoted(token);
            else if (c == '(') ok = List(token);
            else if (c == '{') ok = Literal(token);
            else if (c == ')') ok = Fail("unexpected \")\"");
            else ok = Atom(token);
            if (!ok) return false;
            m_tokens.push_back(std::move(token));
            // Tokens are separated by blanks; a list or string may end the line.
            if (m_pos < m_text.size() && m_text[m_pos] != ' ') return Fail("missing blank between arguments");
        }
        return true;
    }

private:
    // Returns false so that every parser can end with "return Fail(...)"; only the last reason set
    // survives.
    bool Fail(const char* reason) {
        m_error = reason;
        return false;
    }

    // The literal whose bytes begin at offset, or null.
    const CIMAP4LiteralSpan* LiteralAt(std::size_t offset) const {
        // Linear search; a span is found only when its offset is exactly the first byte after the
        // announcing line's CR LF, as ReadIMAP4Command records it.
        for (const CIMAP4LiteralSpan& span : m_literals)
            if (span.offset == offset) return &span;
        return nullptr;
    }

    // At "{": the announcement, CR LF and the literal's bytes; pos moves behind them.
    bool SkipLiteral(std::size_t& pos, std::size_t& dataStart, std::size_t& dataLength) const {
        // The literal's length comes from the recorded span, not from the digits, and its bytes
        // are never scanned, so quotes or parentheses inside them do not count. Example:
        // "{5}\r\nhello" with a span at pos+5 moves pos to pos+10. Without a span, as with
        // TokenizeCommandLine, it fails.
        std::size_t close = m_text.find('}', pos);
        if (close == std::string::npos || close + 3 > m_text.size()) return false;
        if (m_text.compare(close + 1, 2, "\r\n") != 0) return false;
        const CIMAP4LiteralSpan* span = LiteralAt(close + 3);
        if (span == nullptr) return false;
        dataStart = span->offset;
        dataLength = span->length;
        pos = span->offset + span->length;
        return true;
    }

    bool Quoted(CIMAP4Token& token) {
        token.kind = EIMAP4TokenKind::Quoted;
        for (++m_pos; m_pos < m_text.size(); ++m_pos) {
            char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c == '\r' || c == '\n') break;
            if (c == '\\') {
                if (++m_pos >= m_text.size()) break;
                c = m_text[m_pos];
                if (c != '"' && c != '\\') return Fail("invalid escape in quoted string");
            }
            token.text += c;
        }
        return Fail("unterminated quoted string");
    }

    bool Literal(CIMAP4Token& token) {
        token.kind = EIMAP4TokenKind::Literal;
        std::size_t start, length;
        if (!SkipLiteral(m_pos, start, length)) return Fail("invalid literal");
        token.text.assign(m_text, start, length);
        return true;
    }

    // A parenthesised list: its inner text as sent. Quoted strings, brackets and literals
    // inside are stepped over, so their parentheses do not count.
    bool List(CIMAP4Token& token) {
        // depth counts nested parentheses, starting at 1 for the opening one. The token keeps the
        // inner text raw for a later split, e.g. "(FLAGS (\Seen))" gives "FLAGS (\Seen)".
        token.kind = EIMAP4TokenKind::List;
        std::size_t start = ++m_pos;
        std::size_t word = m_pos;  // where the current word inside the list began
        int depth = 1;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == '"') {
                CIMAP4Token ignored;
                if (!Quoted(ignored)) return false;
                continue;
            }
            // "{" is taken as a literal only at the start of a word. When SkipLiteral fails it is
            // not an error: the brace falls through as an ordinary character.
            if (c == '{' && (m_pos == start || m_text[m_pos - 1] == ' ' || m_text[m_pos - 1] == '(')) {
                std::size_t s, l;
                if (SkipLiteral(m_pos, s, l)) continue;
            }
            // word spans from the last blank or parenthesis, so only a bracket right after a FETCH
            // item name, as in "BODY.PEEK[", is stepped over as a section.
            if (c == '[' && OpensSection(std::string_view(m_text).substr(word, m_pos - word))) {
                if (!SkipBracket()) return false;
                continue;
            }
            if (c == '\r' || c == '\n') break;
            ++m_pos;
            if (c == ' ' || c == '(' || c == ')') word = m_pos;
            if (c == '(') ++depth;
            else if (c == ')' && --depth == 0) {
                // m_pos is already past the closing ")", hence the -1 that leaves it out.
                token.text.assign(m_text, start, m_pos - 1 - start);
                return true;
            }
        }
        return Fail("unterminated list");
    }

    // At "[": up to the matching "]"; quoted strings and lists inside may hold blanks.
    bool SkipBracket() {
        // Starts at 0 because the first "[" at m_pos raises it to 1; nested brackets must all
        // close before it returns.
        int depth = 0;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == '"') {
                CIMAP4Token ignored;
                if (!Quoted(ignored)) return false;
                continue;
            }
            if (c == '\r' || c == '\n') break;
            ++m_pos;
            if (c == '[') ++depth;
            else if (c == ']' && --depth == 0) return true;
        }
        return Fail("unterminated \"[\"");
    }

    // An atom, with the section of a FETCH item taken whole (BODY[HEADER.FIELDS (FROM TO)]).
    bool Atom(CIMAP4Token& token) {
        // Stops at a blank or at a character that begins another token. The check after the loop
        // then refuses an atom followed directly by "(", a quote or "{", such as "abc(".
        token.kind = EIMAP4TokenKind::Atom;
        std::size_t start = m_pos;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{') break;
            if (c == '\r' || c == '\n') return Fail("line break inside an argument");
            if (c == '[' && OpensSection(std::string_view(m_text).substr(start, m_pos - start))) {
                if (!SkipBracket()) return false;
                continue;
            }
            ++m_pos;
        }
        if (m_pos < m_text.size() && m_text[m_pos] != ' ' && m_text[m_pos] != ')')
            return Fail("invalid character in atom");
        token.text.assign(m_text, start, m_pos - start);
        return true;
    }

    const std::string& m_text;
    const std::vector<CIMAP4LiteralSpan>& m_literals;
    std::vector<CIMAP4Token>& m_tokens;
    std::string& m_error;
    std::size_t m_pos = 0;
};

}  // namespace

bool TokenizeCommand(const CIMAP4CommandText& command, std::vector<CIMAP4Token>& tokens, std::string& error) {
    return CTokenizer(command, tokens, error).Run();
}

// No literal spans are recorded, so any "{n}" in the line fails as an invalid literal.
bool TokenizeCommandLine(const std::string& line, std::vector<CIMAP4Token>& tokens, std::string& error) {
    CIMAP4CommandText command;
    command.text = line;
    return TokenizeCommand(command, tokens, error);
}

namespace {

// Counts from here on are no longer exact (FindLiteralAnnouncement stops counting).
constexpr std::size_t kUncountedLiteral = std::size_t{1} << 40;

}  // namespace

// Example: "A1 LOGIN {5}" gives count 5, nonSync false and at at the "{". "{3+}" sets nonSync.
// "{}", "{+}" and lines under 3 bytes are refused, and so is any non-digit between the braces.
bool FindLiteralAnnouncement(const std::string& line, std::size_t& count, bool& nonSync, std::size_t& at) {
    std::size_t n = line.size();
    if (n < 3 || line[n - 1] != '}') return false;
    std::size_t end = n - 1;
    nonSync = line[end - 1] == '+';
    if (nonSync) --end;
    std::size_t open = line.rfind('{', end);
    if (open == std::string::npos || open + 1 >= end) return false;
    count = 0;
    for (std::size_t i = open + 1; i < end; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') return false;
        // Counts beyond any limit stay beyond it without overflowing.
        if (count < kUncountedLiteral) count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    at = open;
    return true;
}

// Loops because each dropped literal is followed by a line that may announce another. It stops at
// a line without a non-synchronizing literal, since the client then sends nothing more unasked.
bool SkipCommandRest(IIMAP4CommandSource& source, std::string lineEnd) {
    for (;;) {
        std::size_t count, at;
        bool nonSync;
        if (!FindLiteralAnnouncement(lineEnd, count, nonSync, at) || !nonSync) return true;
        if (count >= kUncountedLiteral || !source.SkipLiteral(count)) return false;
        std::string line, end;
        // After a refused line, only its end bytes matter: they say whether another literal
        // follows.
        EReceiveResult result = source.ReadLine(line, kIMAP4MaxLine, end);
        if (result == EReceiveResult::Ok) lineEnd = std::move(line);
        else if (result == EReceiveResult::LineTooLong || result == EReceiveResult::BadByte) lineEnd = std::move(end);
        else return false;
    }
}

namespace {

// True when a literal announced at the end of text is APPEND's message: the command is
// APPEND and the mailbox name is behind (flag lists and date-times never hold literals).
bool IsAppendMessage(const CIMAP4CommandText& command, std::size_t announcement) {
    // tokens[0] is the tag, tokens[1] the command word and tokens[2] the mailbox, hence at least
    // 3. A head that fails to tokenize is not taken as APPEND, and its literal is read like any
    // other.
    CIMAP4CommandText head;
    head.text = command.text.substr(0, announcement);
    head.literals = command.literals;
    std::vector<CIMAP4Token> tokens;
    std::string error;
    if (!TokenizeCommand(head, tokens, error)) return false;
    return tokens.size() >= 3 && tokens[1].kind == EIMAP4TokenKind::Atom && strcasecmp(tokens[1].text.c_str(), "APPEND") == 0;
}

}  // namespace

// Every field is reset first, so one command object can be reused from command to command. Each
// pass reads a line and at most one literal, and ends when a line announces none.
EIMAP4ReadResult ReadIMAP4Command(IIMAP4CommandSource& source, CIMAP4CommandText& command) {
    command.text.clear();
    command.literals.clear();
    command.bMessagePending = false;
    command.nMessageSize = 0;
    command.bMessageNonSync = false;
    std::string line, end;
    for (;;) {
        EReceiveResult result = source.ReadLine(line, kIMAP4MaxLine, end);
        if (result == EReceiveResult::LineTooLong || result == EReceiveResult::BadByte) {
            // The start of a refused line still names the command's tag.
            if (command.text.empty()) command.text = line;
            // A literal it announced may already be on its way.
            if (!SkipCommandRest(source, end)) return EIMAP4ReadResult::Closed;
            // The reader stays in step; only a failure while skipping closes the session.
            return result == EReceiveResult::LineTooLong ? EIMAP4ReadResult::LineTooLong : EIMAP4ReadResult::BadByte;
        }
        if (result != EReceiveResult::Ok) return EIMAP4ReadResult::Closed;
        command.text += line;
        std::size_t count, at;
        bool nonSync;
        if (!FindLiteralAnnouncement(line, count, nonSync, at)) return EIMAP4ReadResult::Ok;
        // The offset of the "{" in the whole text. Example: 20 bytes were already read, and the
        // 19-byte line gives at 14, so the text holds 39 bytes and 39-19+14=34.
        std::size_t announcement = command.text.size() - line.size() + at;
        if (IsAppendMessage(command, announcement)) {
            // Cutting at the "{" leaves a trailing blank, which the tokenizer skips.
            command.text.resize(announcement);
            command.bMessagePending = true;
            command.nMessageSize = count;
            command.bMessageNonSync = nonSync;
            return EIMAP4ReadResult::Ok;
        }
        // Example: a count of 70000 exceeds kIMAP4MaxLiteral (65536), so the command is refused
        // with LiteralTooLarge.
        if (count > static_cast<std::size_t>(kIMAP4MaxLiteral) ||
            command.text.size() + count > static_cast<std::size_t>(kIMAP4MaxCommand)) {
            // A synchronizing literal is never sent without the continuation, so the BAD
            // reply ends the command; a non-synchronizing one is already on its way, and
            // the rest of the command after it.
            if (!SkipCommandRest(source, line)) return EIMAP4ReadResult::Closed;
            return EIMAP4ReadResult::LiteralTooLarge;
        }
        if (!nonSync) source.SendContinuation();
        command.text += "\r\n";
        // The offset is taken after CR LF is appended but before the bytes arrive. The next line
        // is appended straight after the literal's bytes.
        CIMAP4LiteralSpan span{command.text.size(), count};
        if (!source.ReadLiteral(count, command.text)) return EIMAP4ReadResult::Closed;
        command.literals.push_back(span);
    }
}

// ---- APPEND's message ------------------------------------------------------------------

void CIMAP4PendingMessage::Reset(const CIMAP4CommandText& command) {
    m_bAnnounced = command.bMessagePending;
    m_bBegun = false;
    m_bFinished = false;
    m_bNonSync = command.bMessageNonSync;
    m_nSize = command.nMessageSize;
    m_nLeft = 0;
    m_end = EEnd::Ok;
}

// Does nothing unless the message is still pending, so a second call keeps m_nLeft.
void CIMAP4PendingMessage::Begin() {
    if (!IsPending()) return;
    m_bBegun = true;
    m_nLeft = m_nSize;
}

// Fails before Begin and after Finish. A request larger than the rest is cut down to m_nLeft, so
// no byte past the message is read.
bool CIMAP4PendingMessage::Read(IIMAP4CommandSource& source, std::size_t count, std::string& data) {
    if (!m_bBegun || m_bFinished) return false;
    if (count > m_nLeft) count = static_cast<std::size_t>(m_nLeft);
    if (!source.ReadLiteral(count, data)) return false;
    m_nLeft -= count;
    return true;
}

// After Begin, only the unread rest is skipped; a non-synchronizing message that was never begun
// is skipped whole. The line after the message must be empty for Ok; anything on it is dropped
// with SkipCommandRest and gives Trailing.
CIMAP4PendingMessage::EEnd CIMAP4PendingMessage::Finish(IIMAP4CommandSource& source) {
    if (!m_bAnnounced || m_bFinished) return m_end;
    m_bFinished = true;
    // A client that waits for the continuation request sends nothing without it.
    if (!m_bBegun && !m_bNonSync) return m_end = EEnd::Ok;
    std::uint64_t left = m_bBegun ? m_nLeft : m_nSize;
    m_nLeft = 0;
    if (left >= kUncountedLiteral || !source.SkipLiteral(static_cast<std::size_t>(left))) return m_end = EEnd::Closed;
    std::string rest, end;
    EReceiveResult result = source.ReadLine(rest, kIMAP4MaxLine, end);
    if (result == EReceiveResult::Ok && rest.empty()) return m_end = EEnd::Ok;
    if (result == EReceiveResult::Ok) end = std::move(rest);
    else if (result != EReceiveResult::LineTooLong && result != EReceiveResult::BadByte) return m_end = EEnd::Closed;
    return m_end = SkipCommandRest(source, end) ? EEnd::Trailing : EEnd::Closed;
}

// Examples: "a1 NOOP" and "a1" give "a1". "(x" gives "*", and so does "a+b c", because the tag
// stops at "+" and is not followed by a blank.
std::string ExtractTag(const std::string& text) {
    std::size_t n = 0;
    while (n < text.size() && IsTagChar(static_cast<unsigned char>(text[n]))) ++n;
    if (n == 0 || (n < text.size() && text[n] != ' ')) return "*";
    return text.substr(0, n);
}
