// Whether a byte is one of a set of characters given as a C string. std::strchr alone
// finds the set's own terminator for a NUL byte, which would make NUL a member of every set.
#pragma once
#include <cstring>
#include <string_view>

namespace KVL {

inline bool IsCharIn(const char* set, char c) { return c != 0 && std::strchr(set, c) != nullptr; }

// White space as the C library's isspace has it in the C locale.
inline constexpr const char* kWhiteSpace = " \t\r\n\v\f";

inline bool IsWhiteSpace(char c) { return IsCharIn(kWhiteSpace, c); }

// text without the bytes of set at its two ends.
inline std::string_view TrimmedOf(std::string_view text, const char* set) {
    while (!text.empty() && IsCharIn(set, text.front())) text.remove_prefix(1);
    while (!text.empty() && IsCharIn(set, text.back())) text.remove_suffix(1);
    return text;
}

// text without white space at its two ends.
inline std::string_view TrimmedWhite(std::string_view text) { return TrimmedOf(text, kWhiteSpace); }

}  // namespace KVL
