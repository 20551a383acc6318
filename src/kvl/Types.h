// Basic integer types and constants the class library's interfaces use.
#pragma once
#include <cstdint>

namespace KVL {
using DWORD = std::uint32_t;
using UINT = unsigned;
using BYTE = unsigned char;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
}  // namespace KVL
