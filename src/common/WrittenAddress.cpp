// Reading the one address a text written as one names.
#include "common/WrittenAddress.h"

#include <algorithm>
#include <string>

#include "common/Address.h"
#include "kvl/CharSet.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The blanks around an address and its parts: folded white space.
constexpr const char* kBlanks = " \t\r\n";

bool IsBlank(char c) { return KVL::IsCharIn(kBlanks, c); }

std::string_view TrimBlanks(std::string_view text) { return KVL::TrimmedOf(text, kBlanks); }

// A control byte (a NUL too) belongs to no address; folding is white space where a value folds.
bool HoldsControlByte(std::string_view text, AddressSource source) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        bool blank = c == '\t' || (source != AddressSource::line && (c == '\r' || c == '\n'));
        if ((u < 0x20 || u == 0x7f) && !blank) return true;
    }
    return false;
}

}  // namespace

std::size_t CommentEnd(std::string_view text, std::size_t open) {
    int depth = 0;
    for (std::size_t at = open; at < text.size(); ++at) {
        char c = text[at];
        if (c == '(') ++depth;
        else if (c == ')' && --depth == 0) return at;
        else if (c == '\\' || c == '"') break;
    }
    return npos;
}

namespace {

// text without the comments that end it and the blanks around them; false when a comment
// there does not close or holds a quote or backslash.
bool DropTrailingComments(std::string_view& text) {
    for (text = TrimBlanks(text); !text.empty() && text.back() == ')'; text = TrimBlanks(text)) {
        int depth = 0;
        std::size_t open = text.size();
        while (open-- > 0) {
            if (text[open] == ')') ++depth;
            else if (text[open] == '(' && --depth == 0) break;
        }
        if (open == npos || CommentEnd(text, open) != text.size() - 1) return false;
        text = text.substr(0, open);
    }
    return true;
}

// Where the angle brackets of "display name <address>" open: the display name before them
// is words, quoted strings and comments (CommentEnd), nothing that makes a list or a group
// (',', ';', ':' outside quotes). A quoted string is text whatever it holds ("b@y" <a@x>
// names a@x); an unquoted word holding an '@' is an address of its own (b@y <a@x>). 0
// without a display name; npos when text holds no '<' or something other than a display
// name stands before it.
std::size_t DisplayNameEnd(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (c == '<') return at;
        if (c == '"') {
            std::size_t end = QuotedStringEnd(text, at);
            if (end == npos) break;
            at = end - 1;
        } else if (c == '(') {
            at = CommentEnd(text, at);
            if (at == npos) break;
        } else if (!IsBlank(c) && !IsAtext(c) && c != '.' && static_cast<unsigned char>(c) < 0x80) {
            break;
        }
    }
    return npos;
}

// The content of a path's angle brackets as the address it names: trimmed, without the
// comments that end it, a source route before the mailbox dropped. Without a route a
// leading '@' stays ("<@bounce>"). False when a comment there is none (DropTrailingComments)
// or nothing follows the route.
bool ReadPathContent(std::string_view& text) {
    if (!DropTrailingComments(text)) return false;
    std::string_view mailbox = text;
    if (mailbox.empty() || mailbox.front() != '@' || !DropSourceRoute(mailbox)) return true;
    text = TrimBlanks(mailbox);
    return !text.empty();
}

// One word that reads as it stands: no blank, separator, bracket, parenthesis, quote or
// backslash, at most one '@'.
bool IsOneWord(std::string_view text) {
    // One pass over the bytes: it runs for every address read.
    bool at = false;
    for (char c : text) {
        switch (c) {
        case ' ': case '\t': case '\r': case '\n': case ',': case ';':
        case '<': case '>': case '(': case ')': case '"': case '\\':
            return false;
        case '@':
            if (at) return false;
            at = true;
            break;
        default:
            break;
        }
    }
    return !text.empty();
}

// A local part in the quotes it needs, and the domain after it, if any ("john doe"@x).
bool IsQuotedMailbox(std::string_view text) {
    std::size_t end = text.empty() || text.front() != '"' ? npos : QuotedStringEnd(text, 0);
    if (end == npos) return false;
    std::string_view domain = text.substr(end);
    return domain.empty() || (domain.front() == '@' && IsOneWord(domain.substr(1)) && domain.find('@', 1) == npos);
}

}  // namespace

std::string BlankedComments(std::string_view text) {
    std::string out(text);
    bool quotes = QuotesCount(text);
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '"' && quotes) {
            at = QuotedStringEnd(text, at) - 1;
        } else if (text[at] == '(') {
            std::size_t end = CommentEnd(text, at);
            if (end == npos) continue;
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(end) + 1, ' ');
            at = end;
        }
    }
    return out;
}

std::size_t QuotedStringEnd(std::string_view text, std::size_t open) {
    for (std::size_t at = open + 1; at < text.size(); ++at) {
        if (text[at] == '\\') ++at;
        else if (text[at] == '"') return at + 1;
    }
    return npos;
}

WrittenAddress ReadWrittenAddress(std::string_view text, AddressSource source, KVL::CString& address) {
    address.Empty();
    if (HoldsControlByte(text, source)) return WrittenAddress::notOne;
    text = TrimBlanks(text);
    if (text.empty()) return WrittenAddress::none;
    // Comments alone name nobody.
    if (!DropTrailingComments(text) || text.empty()) return WrittenAddress::notOne;
    if (text.back() == '>') {
        std::size_t open = DisplayNameEnd(text);
        if (open == npos) return WrittenAddress::notOne;
        text = text.substr(open + 1, text.size() - open - 2);
        if (!ReadPathContent(text)) return WrittenAddress::notOne;
        if (text.empty()) return WrittenAddress::none;
    } else if (text.front() == '<') {
        return WrittenAddress::notOne;
    }
    // Quotes around anything an unquoted word cannot hold fail the check below.
    std::string word = UnquoteLocalPart(text);
    if (!IsOneWord(word) && !(source == AddressSource::recipient && IsQuotedMailbox(word)))
        return WrittenAddress::notOne;
    NormalizeCutAddress(word, address);
    return WrittenAddress::one;
}
