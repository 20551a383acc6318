// Reading the one address a line of a file names.
#include "common/AddressLine.h"

#include <cstring>

#include "common/Address.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether text holds nothing that would name an address or a list of its own: blanks and
// comments (parentheses, nested), and with words a display name's words and quoted strings.
bool HoldsNoAddress(std::string_view text, bool words) {
    int depth = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (depth > 0) {
            if (c == '(') ++depth;
            else if (c == ')') --depth;
        } else if (c == '(') {
            depth = 1;
        } else if (!IsBlank(c)) {
            if (!words || std::strchr("@,;:<>)\\", c) != nullptr) return false;
            if (c == '"') {
                std::size_t end = QuotedStringEnd(text, at);
                if (end == std::string_view::npos) return false;
                at = end - 1;
            }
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

std::size_t QuotedStringEnd(std::string_view text, std::size_t open) {
    for (std::size_t at = open + 1; at < text.size(); ++at) {
        if (text[at] == '\\') ++at;
        else if (text[at] == '"') return at + 1;
    }
    return std::string_view::npos;
}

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
        // A display name before, comments after.
        if (!HoldsNoAddress(text.substr(0, open), true)) return false;
        std::size_t close = FindUnquotedOf(text, ">", open + 1, quotes);
        if (close == std::string_view::npos || !HoldsNoAddress(text.substr(close + 1), false)) return false;
    }
    KVL::CString read;
    NormalizeAddress(KVL::CString(text.data(), static_cast<unsigned>(text.size())), read);
    if (!IsOneAddress(read)) return false;
    address = std::move(read);
    return true;
}
