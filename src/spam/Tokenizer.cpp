// Cutting a mail into the words the word database counts.
#include "spam/Tokenizer.h"

#include <cstring>

#include "common/Encoding.h"
#include "common/Message.h"

namespace {

bool EndsWord(unsigned char c) {
    switch (c) {
    // A NUL also ends a word, so text with an embedded NUL splits there.
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0:
    case '#': case '/': case ':': case '<': case '>':
        return true;
    default:
        return false;
    }
}

void AddWord(std::string_view word, std::vector<std::string>& words) {
    // Length is checked before trimming. "(hello)" passes at 7 bytes and is trimmed to "hello".
    // "hi!!!" passes at 5 bytes but trims to "hi" and is dropped. A 16-byte token is dropped even
    // if trimming would shorten it.
    if (word.size() < kMinWordLength || word.size() > kMaxWordLength) return;
    while (!word.empty() && !IsWordCharacter(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && !IsWordCharacter(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    if (word.size() >= kMinWordLength) words.emplace_back(word);
}

}  // namespace

bool IsWordCharacter(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
    case 0x83: case 0x8A: case 0x8C: case 0x8E: case 0x9A: case 0x9C: case 0x9E: case 0x9F:
    case 0xAA: case 0xB5: case 0xBA:
        return true;
    default:
        return c >= 0xC0 && c != 0xD7 && c != 0xF7;
    }
}

void TokenizeText(std::string_view text, std::vector<std::string>& words) {
    std::size_t start = 0;
    // The loop runs up to i == size, so a last word with no separator after it is still added.
    // Runs of separators give empty pieces, which AddWord drops.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !EndsWord(static_cast<unsigned char>(text[i]))) continue;
        AddWord(text.substr(start, i - start), words);
        start = i + 1;
    }
}

void TokenizeMail(const CMail& mail, std::vector<std::string>& words) {
    // The body is cut at 4096 bytes and then at its first NUL. Base64 is decoded from that cut, so
    // only its first 4096 encoded bytes are decoded. An empty body points at "" so that memchr
    // gets a valid pointer.
    std::size_t length = std::min(ByteCount(mail.m_body), kTokenizedBodyBytes);
    const char* body = length ? reinterpret_cast<const char*>(mail.m_body.GetData()) : "";
    if (const void* nul = std::memchr(body, 0, length)) length = static_cast<std::size_t>(static_cast<const char*>(nul) - body);
    std::string text(body, length);
    if (mail.m_strContentTransferEncoding.CompareNoCase("base64") == 0) {
        // As in the raw body, a NUL ends the text.
        KVL::CString decoded = Base64Decode(text.c_str());
        text.assign(decoded.GetBuffer(), std::strlen(decoded.GetBuffer()));
    }
    // The newline keeps the body's last word and the subject's first word apart. Only ASCII is
    // lower-cased; high bytes stay as they are.
    text += '\n';
    text.append(mail.m_strSubject.GetBuffer(), mail.m_strSubject.GetLength());
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    TokenizeText(text, words);
}
