// Fuzz target: the arguments of an IMAP4 SEARCH as a client sends them. The line is
// tokenized as the key reader does, parenthesised lists within lists too; every word is
// read as a SEARCH date, an APPEND date-time, a Date header (instant and day as written)
// and a sequence set.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "corvelle/IMAP4CommandLine.h"
#include "corvelle/IMAP4Date.h"
#include "common/IMAP4SequenceSet.h"
#include "corvelle/IMAP4Text.h"

namespace {

void ReadWord(const std::string& word) {
    std::time_t when = 0;
    (void)UpperAscii(word);
    (void)ParseImapDate(word.c_str(), when);
    (void)ParseHeaderDate(word.c_str(), when);
    (void)ParseHeaderDay(word.c_str(), when);
    if (ParseImapDateTime(word.c_str(), when)) {
        // What FETCH writes of an accepted date-time reads back as the same instant.
        std::time_t again = 0;
        if (!ParseImapDateTime(FormatInternalDate(when).c_str(), again) || again != when) __builtin_trap();
    }
    std::vector<Range> ranges;
    (void)ParseSequenceSet(word, ranges);
}

void ReadLine(const std::string& line, int depth) {
    std::vector<CIMAP4Token> tokens;
    std::string error;
    if (depth > 8 || !TokenizeCommandLine(line, tokens, error)) return;
    for (const CIMAP4Token& token : tokens) {
        if (token.kind == EIMAP4TokenKind::List) ReadLine(token.text, depth + 1);
        else ReadWord(token.text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    ReadLine(text, 0);
    // The date readers also see the whole text, separators and all.
    ReadWord(text);
    return 0;
}
