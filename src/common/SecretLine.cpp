// Masking of client lines that may carry a password.
#include "common/SecretLine.h"

#include <strings.h>

const char kCensoredLine[] = "*** censored password data ***";

namespace {

// Words end at any byte that is not printable ASCII: a tab, a no-break space (0xA0, or
// 0xC2 0xA0 in UTF-8) or any other such byte cannot join a secret to the command word.
bool IsSeparator(char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b <= 0x20 || b >= 0x7f;
}

// The next word of text from *pos on; empty at the end.
KVL::CString NextWord(const KVL::CString& text, unsigned* pos) {
    unsigned n = text.GetLength();
    while (*pos < n && IsSeparator(text[*pos])) ++*pos;
    unsigned start = *pos;
    while (*pos < n && !IsSeparator(text[*pos])) ++*pos;
    return text.Mid(start, *pos - start);
}

// A shown argument must be one whole argument: a word without quotes, or one quoted
// string ending at its closing quote. '"alice""secret"' or 'alice"secret"' is two
// arguments run together, which cannot be told apart here.
bool IsWholeArgument(const KVL::CString& word) {
    unsigned n = word.GetLength();
    if (n == 0 || word[0] != '"') return word.Find('"') < 0;
    for (unsigned i = 1; i < n; ++i) {
        if (word[i] == '\\') {
            ++i;
        } else if (word[i] == '"') {
            return i == n - 1;
        }
    }
    return false;
}

const SSecretCommand* FindSecretCommand(const KVL::CString& word, const SSecretCommand* commands, int count) {
    for (int i = 0; i < count; ++i)
        if (strcasecmp(word, commands[i].pszWord) == 0) return &commands[i];
    return nullptr;
}

}  // namespace

KVL::CString MaskSecretLine(const KVL::CString& line, const SSecretCommand* commands, int count) {
    unsigned pos = 0;
    KVL::CString masked;
    int shown = 0;
    if (commands == nullptr) {
        masked = NextWord(line, &pos);
    } else {
        // The secret word may follow a tag or a prefix ("a1 UID LOGIN ..."): the words up
        // to it stay, the arguments after its shown ones are masked.
        for (;;) {
            KVL::CString word = NextWord(line, &pos);
            if (word.IsEmpty()) return line;
            if (!masked.IsEmpty()) masked += " ";
            masked += word;
            if (const SSecretCommand* found = FindSecretCommand(word, commands, count)) {
                shown = found->nShown;
                break;
            }
        }
    }
    KVL::CString command = masked;
    for (int i = 0; i < shown; ++i) {
        KVL::CString argument = NextWord(line, &pos);
        if (argument.IsEmpty()) return masked;
        // Where the arguments cannot be split, everything after the command word is masked.
        if (!IsWholeArgument(argument)) return command + " ***";
        masked += " ";
        masked += argument;
    }
    if (!NextWord(line, &pos).IsEmpty()) masked += " ***";
    return masked;
}

KVL::CString PrintableStart(const KVL::CString& word, unsigned maxLength) {
    unsigned n = 0;
    while (n < word.GetLength() && n < maxLength && !IsSeparator(word[n])) ++n;
    return word.Left(n);
}
