// Fuzzes the wildcard matchers against a simple table-based matcher, and the splitter.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

namespace {

// Dynamic-programming reference: m[i][j] = text[0..i) matches pattern[0..j).
bool Reference(const std::string& text, const std::string& pattern, bool noCase) {
    if (text.find_first_of("*?") != std::string::npos) return false;
    auto same = [&](char a, char b) {
        if (!noCase) return a == b;
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    std::vector<std::vector<char>> m(text.size() + 1, std::vector<char>(pattern.size() + 1, 0));
    m[0][0] = 1;
    for (std::size_t j = 1; j <= pattern.size(); ++j) m[0][j] = pattern[j - 1] == '*' && m[0][j - 1];
    for (std::size_t i = 1; i <= text.size(); ++i)
        for (std::size_t j = 1; j <= pattern.size(); ++j) {
            char p = pattern[j - 1];
            if (p == '*') m[i][j] = m[i - 1][j] || m[i][j - 1];
            else m[i][j] = (p == '?' || same(p, text[i - 1])) && m[i - 1][j - 1];
        }
    return m[text.size()][pattern.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input: text NUL pattern (missing NUL: the whole input is the pattern against itself).
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string text = nul == std::string::npos ? input : input.substr(0, nul);
    std::string pattern = nul == std::string::npos ? input : input.substr(nul + 1);
    pattern = pattern.substr(0, pattern.find('\0'));
    if (text.size() > 256 || pattern.size() > 256) return 0;

    if (KVL::MatchWildcard(text.c_str(), pattern.c_str()) != Reference(text, pattern, false)) std::abort();
    if (KVL::MatchWildcardNoCase(text.c_str(), pattern.c_str()) != Reference(text, pattern, true)) std::abort();

    // Splitting the text at the pattern's bytes: no piece holds a delimiter, and without
    // trimming the pieces and delimiters add up to the text.
    KVL::CStringList pieces;
    KVL::SplitString(text.c_str(), pattern.c_str(), pieces, false);
    std::size_t total = 0;
    for (KVL::CStringList::CIterator it(pieces); it.HasNext();) {
        KVL::CSimpleString piece = it.Next();
        if (piece.IsEmpty()) std::abort();
        for (char c : pattern)
            if (piece.Find(c) >= 0) std::abort();
        total += piece.GetLength();
    }
    std::size_t delimiters = 0;
    for (char c : text)
        if (pattern.find(c) != std::string::npos) ++delimiters;
    if (total + delimiters != text.size()) std::abort();
    return 0;
}
