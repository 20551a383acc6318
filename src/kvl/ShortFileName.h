// File names made from outside text (lock names, account and server names) must fit the
// file system's limit on one name.
#pragma once
#include <cstddef>
#include <string>

namespace KVL {

// escaped when it is at most maxLength bytes long; else a readable prefix of it (never
// cut within a "%XX" escape), "~" and the SHA-256 of whole in hex, which keeps long names
// apart.
std::string ShortFileName(const std::string& escaped, const std::string& whole, std::size_t maxLength);

}  // namespace KVL
