// Whether a byte is one of a set of characters given as a C string. std::strchr alone
// finds the set's own terminator for a NUL byte, which would make NUL a member of every set.
#pragma once
#include <cstring>

namespace KVL {

inline bool IsCharIn(const char* set, char c) { return c != 0 && std::strchr(set, c) != nullptr; }

}  // namespace KVL
