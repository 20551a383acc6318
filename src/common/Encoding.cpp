// Base64, quoted-printable and RFC 2047 encoded-word codecs. None keeps state.
#include "common/Encoding.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <iconv.h>
#include <strings.h>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789ABCDEF";

bool IsBase64Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Index in the alphabet, or all bits set for a byte outside it (also "=").
unsigned Base64Value(char c) {
    const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
    return p ? static_cast<unsigned>(p - kAlphabet) : ~0u;
}

// -1 when c is no hexadecimal digit; lower-case letters count.
int HexValue(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const char* p = c ? std::strchr(kHexDigits, c) : nullptr;
    return p ? static_cast<int>(p - kHexDigits) : -1;
}

// The byte of the escape "=XY": an unknown Y gives 0xFF, an unknown X counts as 15.
char EscapeByte(char x, char y) {
    int hi = HexValue(x), lo = HexValue(y);
    if (lo < 0) return static_cast<char>(0xFF);
    if (hi < 0) hi = 15;
    return static_cast<char>((hi << 4) | lo);
}

void DecodeBase64(const char* text, std::string& out) {
    const char* p = text;
    for (;;) {
        while (*p && IsBase64Space(*p)) ++p;
        if (*p == 0) return;
        char group[4];
        int n = 0;
        while (n < 4 && *p) {
            if (!IsBase64Space(*p)) group[n++] = *p;
            ++p;
        }
        if (n < 4) {
            std::fputs("Premature EOF while decoding Base64-String!\n", stderr);
            return;
        }
        unsigned a = Base64Value(group[0]), b = Base64Value(group[1]);
        out += static_cast<char>((a << 2) | ((b >> 4) & 3));
        if (group[2] == '=') continue;
        unsigned c = Base64Value(group[2]);
        out += static_cast<char>((b << 4) | ((c >> 2) & 15));
        if (group[3] == '=') continue;
        unsigned d = Base64Value(group[3]);
        out += static_cast<char>((c << 6) | d);
    }
}

// Decodes the text of a Q encoded word, [begin, end).
void DecodeQ(const char* begin, const char* end, std::string& out) {
    for (const char* p = begin; p < end; ++p) {
        if (*p == '=' && end - p >= 3) {
            out += EscapeByte(p[1], p[2]);
            p += 2;
        } else if (*p == '_') {
            out += ' ';
        } else {
            out += *p;
        }
    }
}

// Decodes the encoded word at text ("=?"); lastTerminator is the last "?=" of the
// whole text (or null), so a word without one fails without another scan.
bool DecodeWord(const char** ppText, const char* lastTerminator, std::string& out) {
    const char* text = *ppText;
    if (text[0] != '=' || text[1] != '?') return false;
    const char* charsetEnd = std::strchr(text + 2, '?');
    if (charsetEnd == nullptr || charsetEnd[1] == 0) return false;
    char encoding = charsetEnd[1];
    // The letter is checked before the end is searched: a bad letter fails either way.
    if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') return false;
    const char* dataStart = std::strchr(charsetEnd + 2, '?');
    if (dataStart == nullptr) return false;
    ++dataStart;
    if (lastTerminator == nullptr || lastTerminator < dataStart) return false;
    const char* dataEnd = std::strstr(dataStart, "?=");
    if (dataEnd == nullptr) return false;
    if (encoding == 'B' || encoding == 'b') {
        std::string encoded(dataStart, dataEnd);
        std::string decoded;
        DecodeBase64(encoded.c_str(), decoded);
        out.append(decoded.c_str());  // up to the first NUL byte
    } else {
        DecodeQ(dataStart, dataEnd, out);
    }
    *ppText = dataEnd + 2;
    return true;
}

const char* FindLastTerminator(const char* text) {
    const char* last = nullptr;
    for (const char* p = std::strstr(text, "?="); p; p = std::strstr(p + 1, "?=")) last = p;
    return last;
}

KVL::CString ToString(const std::string& s) {
    return KVL::CString(s.data(), static_cast<unsigned>(s.size()));
}

}  // namespace

void Base64EncodeBuffer(const std::uint8_t* data, int count, CByteArray& out, bool noWrap) {
    out.SetSize(0);
    if (count <= 0 || data == nullptr) return;
    std::string text;
    text.reserve(static_cast<std::size_t>(count) / 3 * 4 + 4 + (noWrap ? 0 : count / 27));
    int column = 0;
    int i = 0;
    for (; i + 3 <= count; i += 3) {
        unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        text += kAlphabet[b0 >> 2];
        text += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        text += kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        text += kAlphabet[b2 & 63];
        column += 4;
        if (column > 71 && !noWrap) {
            text += "\r\n";
            column = 0;
        }
    }
    if (count - i == 2) {
        unsigned b0 = data[i], b1 = data[i + 1];
        text += kAlphabet[b0 >> 2];
        text += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        text += kAlphabet[(b1 & 15) << 2];
        text += '=';
    } else if (count - i == 1) {
        unsigned b0 = data[i];
        text += kAlphabet[b0 >> 2];
        text += kAlphabet[(b0 & 3) << 4];
        text += "==";
    }
    AssignBytes(out, text.data(), text.size());
}

KVL::CString Base64Encode(const char* text, bool noWrap) {
    if (text == nullptr) return KVL::CString();
    CByteArray encoded;
    Base64EncodeBuffer(reinterpret_cast<const std::uint8_t*>(text), static_cast<int>(std::strlen(text)), encoded,
                       noWrap);
    return KVL::CString(reinterpret_cast<const char*>(encoded.GetData()), static_cast<unsigned>(ByteCount(encoded)));
}

void Base64DecodeBuffer(const char* text, CByteArray& out) {
    std::string decoded;
    if (text) DecodeBase64(text, decoded);
    AssignBytes(out, decoded.data(), decoded.size());
}

KVL::CString Base64Decode(const char* text) {
    std::string decoded;
    if (text) DecodeBase64(text, decoded);
    return KVL::CString(decoded.data(), static_cast<unsigned>(decoded.size()));
}

void CQuotedPrintableDecoder::Put(const char* data, std::size_t size) {
    if (m_bEnded || size == 0) return;
    m_decoded.clear();
    // A NUL byte ends the text: nothing after it is looked at.
    const void* nul = std::memchr(data, 0, size);
    std::size_t end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : size;
    for (std::size_t i = 0; i < end;) {
        if (m_nEscape < 0 && !m_bSoftCR) {
            // Plain text up to the next escape goes over in one piece.
            const void* eq = std::memchr(data + i, '=', end - i);
            std::size_t at = eq ? static_cast<std::size_t>(static_cast<const char*>(eq) - data) : end;
            m_decoded.append(data + i, at - i);
            if (at == end) break;
            m_nEscape = 0;
            i = at + 1;
            continue;
        }
        char c = data[i++];
        if (m_bSoftCR) {
            m_bSoftCR = false;
            if (c == '\n') continue;  // "=" CR LF: a soft line break
        }
        if (m_nEscape < 0) {
            if (c == '=') m_nEscape = 0;
            else m_decoded += c;
        } else if (m_nEscape == 0) {
            if (c == '\r') {
                m_nEscape = -1;
                m_bSoftCR = true;
            } else if (c == '\n') {
                m_nEscape = -1;
            } else {
                m_escape[0] = c;
                m_nEscape = 1;
            }
        } else {
            m_decoded += EscapeByte(m_escape[0], c);
            m_nEscape = -1;
        }
    }
    if (!m_decoded.empty()) m_out.Put(m_decoded.data(), m_decoded.size());
    if (nul) Finish();
}

void CQuotedPrintableDecoder::Finish() {
    if (m_bEnded) return;
    m_bEnded = true;
    // An escape cut short by the end of the text stays as it is.
    if (m_nEscape == 0) m_out.Put("=", 1);
    else if (m_nEscape == 1) m_out.Put((std::string("=") + m_escape[0]).data(), 2);
    m_nEscape = -1;
}

KVL::CString QuotedPrintableDecode(const char* text) {
    if (text == nullptr) return KVL::CString();
    std::string out;
    CStringSink sink(out);
    CQuotedPrintableDecoder decoder(sink);
    decoder.Put(text, std::strlen(text));
    decoder.Finish();
    return ToString(out);
}

namespace {
// Longest encoded line without its soft break "=".
constexpr std::size_t kQPLineLength = 75;
}  // namespace

void CQuotedPrintableEncoder::Token(const char* token, std::size_t n) {
    if (m_nColumn + n > kQPLineLength) {
        m_line += "=\r\n";
        m_nColumn = 0;
    }
    m_line.append(token, n);
    m_nColumn += n;
}

// Bytes that stand for themselves, with soft breaks where a line is full.
void CQuotedPrintableEncoder::Plain(const char* text, std::size_t n) {
    while (n > 0) {
        HandOn(false);
        if (m_nColumn >= kQPLineLength) {
            m_line += "=\r\n";
            m_nColumn = 0;
        }
        std::size_t take = std::min(n, kQPLineLength - m_nColumn);
        m_line.append(text, take);
        m_nColumn += take;
        text += take;
        n -= take;
    }
}

// Encodes data; without final, the last bytes (whose form depends on the two bytes after
// them) are kept for the next piece.
void CQuotedPrintableEncoder::Encode(const std::uint8_t* data, std::size_t size, bool final) {
    auto isLineEnd = [&](std::size_t i) { return i + 1 < size && data[i] == '\r' && data[i + 1] == '\n'; };
    std::size_t i = 0;
    for (; i < size; ++i) {
        if (!final && i + 2 >= size) break;
        HandOn(false);
        if (isLineEnd(i)) {
            m_line += "\r\n";
            m_nColumn = 0;
            ++i;
            continue;
        }
        std::uint8_t c = data[i];
        bool lastOfLine = i + 1 == size || isLineEnd(i + 1);
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lastOfLine)) {
            // A run of bytes that stand for themselves is taken in line-sized pieces.
            std::size_t limit = final ? size : size - 2;
            std::size_t j = i + 1;
            while (j < limit) {
                std::uint8_t d = data[j];
                if (d >= 33 && d <= 126 && d != '=') ++j;
                else if ((d == ' ' || d == '\t') && j + 1 < size && !isLineEnd(j + 1)) ++j;
                else break;
            }
            Plain(reinterpret_cast<const char*>(data) + i, j - i);
            i = j - 1;
        } else {
            const char escaped[3] = {'=', kHexDigits[c >> 4], kHexDigits[c & 15]};
            Token(escaped, 3);
        }
    }
    m_pending.assign(reinterpret_cast<const char*>(data) + std::min(i, size), size - std::min(i, size));
    HandOn(final);
}

// The encoded text goes on as it fills (or at the end): a large piece is not gathered
// whole in its encoded form, three times its size for 8-bit text.
void CQuotedPrintableEncoder::HandOn(bool final) {
    if (m_line.size() < 65536 && !final) return;
    m_out.Put(m_line.data(), m_line.size());
    m_line.clear();
}

void CQuotedPrintableEncoder::Put(const char* data, std::size_t size) {
    if (size == 0) return;
    if (m_pending.empty()) {
        Encode(reinterpret_cast<const std::uint8_t*>(data), size, false);
        return;
    }
    std::string joined;
    joined.swap(m_pending);
    joined.append(data, size);
    Encode(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size(), false);
}

void CQuotedPrintableEncoder::Finish() {
    std::string rest;
    rest.swap(m_pending);
    Encode(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size(), true);
}

std::string QuotedPrintableEncode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size + size / 8);
    CStringSink sink(out);
    CQuotedPrintableEncoder encoder(sink);
    encoder.Put(reinterpret_cast<const char*>(data), size);
    encoder.Finish();
    return out;
}

KVL::CString DecodeHeaderText(const char* text) {
    if (text == nullptr) return KVL::CString();
    const char* lastTerminator = FindLastTerminator(text);
    std::string out;
    const char* p = text;
    while (*p) {
        if (p[0] == '=' && p[1] == '?' && DecodeWord(&p, lastTerminator, out)) continue;
        out += *p++;
    }
    return ToString(out);
}

bool DecodeEncodedWord(const char** ppText, KVL::CString& out) {
    if (ppText == nullptr || *ppText == nullptr) return false;
    std::string decoded;
    if (!DecodeWord(ppText, FindLastTerminator(*ppText), decoded)) return false;
    out += ToString(decoded);
    return true;
}

namespace {

bool IsAscii(const char* text) {
    for (const char* p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

// The length of the UTF-8 sequence at p, 0 when none starts there.
std::size_t Utf8Length(const unsigned char* p) {
    std::size_t length = *p >= 0xf0 && *p <= 0xf4 ? 4 : *p >= 0xe0 ? 3 : *p >= 0xc2 && *p < 0xe0 ? 2 : 0;
    if (*p >= 0xf5) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    return length;
}

}  // namespace

const char* GuessTextCharset(const char* text) {
    if (text == nullptr || IsAscii(text)) return "us-ascii";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p;) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = Utf8Length(p);
        if (length == 0) {
            // Not UTF-8: one byte a character. ISO-8859-1 has only control codes at
            // 0x80-0x9F, where windows-1252 has printable characters (all but five).
            for (p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
                if (*p >= 0x80 && *p <= 0x9F && *p != 0x81 && *p != 0x8D && *p != 0x8F && *p != 0x90 && *p != 0x9D)
                    return "windows-1252";
            return "iso-8859-1";
        }
        p += length;
    }
    return "utf-8";
}

KVL::CString EncodeHeaderText(const char* text, const char* charset, std::size_t nameLength) {
    if (text == nullptr || IsAscii(text)) return KVL::CString(text ? text : "");
    bool utf8 = strcasecmp(charset, "utf-8") == 0;
    std::string prefix = std::string("=?") + charset + "?B?";
    std::string out;
    std::size_t length = std::strlen(text);
    // Lines of at most 76 characters: the first after "Name: ", the others after a space.
    std::size_t used = nameLength + 2;
    for (std::size_t start = 0; start < length;) {
        std::size_t word = std::min<std::size_t>(75, used < 76 ? 76 - used : 0);
        word = std::max(word, prefix.size() + 2 + 4);  // one Base64 group at least
        std::size_t end = std::min(length, start + (word - prefix.size() - 2) / 4 * 3);
        // Back to the start of a character that would not fit whole.
        if (utf8)
            while (end < length && end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
        CByteArray encoded;
        Base64EncodeBuffer(reinterpret_cast<const std::uint8_t*>(text + start), static_cast<int>(end - start), encoded,
                           true);
        if (!out.empty()) out += "\r\n ";
        out += prefix;
        out.append(reinterpret_cast<const char*>(encoded.GetData()), ByteCount(encoded));
        out += "?=";
        start = end;
        used = 1;
    }
    return KVL::CString(out.c_str());
}

namespace {

// Converts the whole of in from the charset to UTF-8; false when the charset is unknown or
// in holds a sequence that is not text in it.
bool ConvertToUtf8(const std::string& in, const char* charset, std::string& out) {
    iconv_t cd = ::iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.assign(in.size() * 2 + 16, '\0');
    char* source = const_cast<char*>(in.data());
    std::size_t left = in.size();
    std::size_t used = 0;
    bool done = false;
    for (;;) {
        char* target = out.data() + used;
        std::size_t room = out.size() - used;
        std::size_t result = ::iconv(cd, &source, &left, &target, &room);
        used = out.size() - room;
        if (result != static_cast<std::size_t>(-1)) {
            done = left == 0;
            break;
        }
        if (errno != E2BIG) break;
        out.resize(out.size() * 2);
    }
    ::iconv_close(cd);
    out.resize(done ? used : 0);
    return done;
}

}  // namespace

std::string TextToUtf8(const std::string& text, const char* charset) {
    std::string out;
    std::string name = charset != nullptr ? charset : "";
    // Unlabelled or mislabelled 8-bit text is most likely UTF-8, else a Latin one, in
    // which every byte is a character.
    bool plain = name.empty() || strcasecmp(name.c_str(), "us-ascii") == 0;
    if (!plain && ConvertToUtf8(text, name.c_str(), out)) return out;
    if (ConvertToUtf8(text, "UTF-8", out)) return out;
    ConvertToUtf8(text, "ISO-8859-1", out);
    return out;
}

std::size_t Utf8CutLength(const std::string& text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return cut;
}
