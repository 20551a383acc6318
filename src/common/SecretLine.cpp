// Masking of client lines that may carry a password.
#include "common/SecretLine.h"

#include <strings.h>

#include <cctype>

const char kCensoredLine[] = "*** censored password data ***";

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The next white-space delimited word of text from *pos on; empty at the end.
KVL::CString NextWord(const KVL::CString& text, unsigned* pos) {
    unsigned n = text.GetLength();
    while (*pos < n && IsBlank(text[*pos])) ++*pos;
    unsigned start = *pos;
    while (*pos < n && !IsBlank(text[*pos])) ++*pos;
    return text.Mid(start, *pos - start);
}

}  // namespace

KVL::CString MaskSecretLine(const KVL::CString& line, const SSecretCommand* commands, int count) {
    unsigned pos = 0;
    KVL::CString word = NextWord(line, &pos);
    int shown = 0;
    if (commands != nullptr) {
        const SSecretCommand* found = nullptr;
        for (int i = 0; i < count && found == nullptr; ++i)
            if (strcasecmp(word, commands[i].pszWord) == 0) found = &commands[i];
        if (found == nullptr) return line;
        shown = found->nShown;
    }
    KVL::CString masked = word;
    for (int i = 0; i < shown; ++i) {
        KVL::CString argument = NextWord(line, &pos);
        if (argument.IsEmpty()) return masked;
        masked += " ";
        masked += argument;
    }
    if (!NextWord(line, &pos).IsEmpty()) masked += " ***";
    return masked;
}
