// Severity names and the escaping of outside text for log lines.
#include "kvl/ILogDestination.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace KVL {

const char* GetLogLevelName(int level) {
    static const char* const names[] = {"emergency", "alert", "critical", "error",
                                        "warning",   "notice", "info",    "debug"};
    // The bounds check keeps any other level, negative ones included, from indexing past the
    // table.
    return level >= 0 && level < 8 ? names[level] : "unknown";
}

namespace {
// The escape of one byte, or 0 length when it stays as it is.
std::size_t EscapeByte(unsigned char c, char (&buf)[5]) {
    // Printable ASCII and every byte from 0x80 up, such as UTF-8 sequences, stay unchanged; only
    // bytes below 0x20 and DEL are escaped.
    if (c >= 0x20 && c != 0x7F) return 0;
    switch (c) {
    case '\r': std::memcpy(buf, "\\r", 3); return 2;
    case '\n': std::memcpy(buf, "\\n", 3); return 2;
    case '\t': std::memcpy(buf, "\\t", 3); return 2;
    // ESC (0x1B) becomes "\x1B": four characters, plus the terminator that buf's five bytes hold.
    default: std::snprintf(buf, sizeof buf, "\\x%02X", c); return 4;
    }
}
}  // namespace

std::size_t EscapeLogText(const char* text, std::size_t length, char* out, std::size_t size) {
    // Without room for even the terminator nothing is written.
    if (out == nullptr || size == 0) return 0;
    std::size_t n = 0;
    for (std::size_t i = 0; text != nullptr && i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char esc[5];
        std::size_t len = EscapeByte(c, esc);
        if (len == 0) {
            // One byte always stays free for the terminator. With size 3 and text "a\n", 'a' fits
            // (n 1), but the 2-byte escape needs 1 + 2 < 3, so the copy stops at "a" instead of
            // half an escape.
            if (n + 1 >= size) break;
            out[n++] = static_cast<char>(c);
        } else {
            if (n + len >= size) break;
            std::memcpy(out + n, esc, len);
            n += len;
        }
    }
    // n is always below size here, so the terminator fits.
    out[n] = 0;
    return n;
}

std::size_t EscapeLogText(const char* text, char* out, std::size_t size) {
    return EscapeLogText(text, text ? std::strlen(text) : 0, out, size);
}

CSimpleString EscapeLogText(const char* text, std::size_t length) {
    std::string s;
    // length is only a lower bound; each escape adds one to three bytes.
    s.reserve(length);
    for (std::size_t i = 0; text != nullptr && i < length; ++i) {
        char esc[5];
        std::size_t len = EscapeByte(static_cast<unsigned char>(text[i]), esc);
        if (len == 0) s += text[i];
        else s.append(esc, len);
    }
    // Built with an explicit length; no NUL remains in s, since every NUL became "\x00".
    return CSimpleString(s.data(), static_cast<unsigned>(s.size()));
}

CSimpleString EscapeLogText(const char* text) { return EscapeLogText(text, text ? std::strlen(text) : 0); }

// GetLength rather than strlen, so bytes after an embedded NUL are escaped too.
CSimpleString EscapeLogText(const CSimpleString& text) { return EscapeLogText(text.GetBuffer(), text.GetLength()); }

// The kernel thread id from gettid, the same number the crash handler reports.
unsigned GetLogThreadId() { return static_cast<unsigned>(gettid()); }

}  // namespace KVL
