// Quoted strings and literals of the server's replies.
#include "corvelle/IMAP4Text.h"

#include <cstdio>

namespace {

// Longer strings go as literals: a quoted string of this size is no easier for a client.
constexpr std::size_t kMaxQuoted = 1024;

}  // namespace

// Only backslash and double quote gain a backslash: a"b becomes a\"b. The surrounding quotes are
// the caller's.
std::string EscapeQuoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Up to 1024 bytes with no CR, LF, NUL or byte of 0x80 or above fit; 1025 bytes do not. An empty
// string fits.
bool FitsQuoted(std::string_view text) {
    if (text.size() > kMaxQuoted) return false;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == '\r' || u == '\n' || u == 0 || u >= 0x80) return false;
    }
    return true;
}

void AppendIMAP4String(std::string& out, std::string_view text) {
    if (FitsQuoted(text)) {
        out += '"';
        out += EscapeQuoted(text);
        out += '"';
        return;
    }
    char head[32];
    // A 2000-byte value is sent as "{2000}\r\n" followed by its bytes unchanged.
    std::snprintf(head, sizeof head, "{%zu}\r\n", text.size());
    out += head;
    out.append(text.data(), text.size());
}

// Absent values give NIL whatever text holds.
void AppendIMAP4NString(std::string& out, std::string_view text, bool present) {
    if (!present) out += "NIL";
    else AppendIMAP4String(out, text);
}

// Only CR and LF are dropped; the fold's leading whitespace stays, so "a\r\n b" becomes "a b".
std::string UnfoldHeaderValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\r' || c == '\n') continue;
        out += c;
    }
    return out;
}

// Only ASCII a to z change; bytes of 0x80 and above pass through untouched.
std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}
