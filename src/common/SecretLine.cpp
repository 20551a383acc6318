// Masking of client lines that may carry a password.
#include "common/SecretLine.h"

#include <cstring>
#include <strings.h>

#include "kvl/CharSet.h"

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

// A literal's announcement "{5}" or "{5+}".
bool IsLiteralMarker(const KVL::CString& word) {
    unsigned n = word.GetLength(), end = n >= 2 && word[n - 2] == '+' ? n - 2 : n - 1;
    if (n < 3 || word[0] != '{' || word[n - 1] != '}' || end < 2) return false;
    for (unsigned i = 1; i < end; ++i)
        if (word[i] < '0' || word[i] > '9') return false;
    return true;
}

// A shown argument must be one whole argument: a word without quotes, brackets or braces,
// a literal's announcement, or one quoted string ending at its closing quote.
// '"alice""secret"', 'alice"secret"' or 'alice(secret)' is arguments run together, which
// cannot be told apart here.
bool IsWholeArgument(const KVL::CString& word) {
    unsigned n = word.GetLength();
    if (n == 0) return false;
    if (word[0] != '"') {
        if (IsLiteralMarker(word)) return true;
        for (unsigned i = 0; i < n; ++i)
            if (KVL::IsCharIn("\"(){}[]\\", word[i])) return false;
        return true;
    }
    for (unsigned i = 1; i < n; ++i) {
        if (word[i] == '\\') {
            ++i;
        } else if (word[i] == '"') {
            return i == n - 1;
        }
    }
    return false;
}

// The command word may come in quotes ('"LOGIN"'): a server refuses it, but the line still
// holds the password.
const SSecretCommand* FindSecretCommand(const KVL::CString& word, const SSecretCommand* commands, int count) {
    unsigned n = word.GetLength();
    KVL::CString bare = n >= 2 && word[0] == '"' && word[n - 1] == '"' ? word.Mid(1, n - 2) : word;
    for (int i = 0; i < count; ++i)
        if (strcasecmp(bare, commands[i].pszWord) == 0) return &commands[i];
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
