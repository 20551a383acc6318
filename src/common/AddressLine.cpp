// Reading the one address a line of a file names.
#include "common/AddressLine.h"

#include <cstring>

#include "common/Address.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the quoted string opening at text[open] ends (past its closing quote; a backslash
// quotes the byte after it); npos when it never closes.
std::size_t QuotedStringEnd(std::string_view text, std::size_t open) {
    for (std::size_t at = open + 1; at < text.size(); ++at) {
        if (text[at] == '\\') ++at;
        else if (text[at] == '"') return at + 1;
    }
    return std::string_view::npos;
}

// The display name before an address's opening bracket: words, quoted strings and
// comments, nothing that would make it an address or a list of its own.
bool IsDisplayName(std::string_view text) {
    int depth = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (depth > 0) {
            if (c == '(') ++depth;
            else if (c == ')') --depth;
        } else if (c == '(') {
            depth = 1;
        } else if (c == '"') {
            std::size_t end = QuotedStringEnd(text, at);
            if (end == std::string_view::npos) return false;
            at = end - 1;
        } else if (std::strchr("@,;:<>)\\", c) != nullptr) {
            return false;
        }
    }
    return depth == 0;
}

// Nothing but blanks and comments (parentheses, nested) follow the closing bracket.
bool IsOnlyComments(std::string_view text) {
    int depth = 0;
    for (char c : text) {
        if (depth > 0) {
            if (c == '(') ++depth;
            else if (c == ')') --depth;
        } else if (c == '(') {
            depth = 1;
        } else if (!IsBlank(c)) {
            return false;
        }
    }
    return depth == 0;
}

// What NormalizeAddress left is one address, to be taken as it stands.
bool IsOneAddress(const KVL::CString& address) {
    if (address.IsEmpty() || std::strpbrk(address, " \t,;<>()\"\\") != nullptr) return false;
    const char* at = std::strchr(address, '@');
    return at == nullptr || std::strchr(at + 1, '@') == nullptr;
}

}  // namespace

bool ReadAddressLine(std::string_view text, KVL::CString& address) {
    address.Empty();
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    // The brackets NormalizeAddress cuts the address out of: what stands around them must
    // be a display name before and comments after, or the text names more than the address.
    bool quotes = QuotesCount(text);
    std::size_t open = FindUnquotedOf(text, "<", 0, quotes);
    if (open != std::string_view::npos && FindUnquotedOf(text, ">", 0, quotes) != std::string_view::npos) {
        if (!IsDisplayName(text.substr(0, open))) return false;
        std::size_t close = FindUnquotedOf(text, ">", open + 1, quotes);
        if (close == std::string_view::npos || !IsOnlyComments(text.substr(close + 1))) return false;
    }
    KVL::CString read;
    NormalizeAddress(KVL::CString(text.data(), static_cast<unsigned>(text.size())), read);
    if (!IsOneAddress(read)) return false;
    address = std::move(read);
    return true;
}
