// The byte array that holds mail bodies and decoded data throughout the mail library.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kvl/CArray.h"

using KVL::CByteArray;

// Replaces the contents of array with count bytes from data.
void AssignBytes(CByteArray& array, const void* data, std::size_t count);
inline std::size_t ByteCount(const CByteArray& array) { return static_cast<std::size_t>(array.GetSize()); }
