// Helpers for the mail library's byte arrays.
#include "common/ByteArray.h"

#include <climits>
#include <cstring>

// A count above INT_MAX is refused as out of memory because the array's size is an int; the array
// is emptied first, so a zero count leaves it empty and data is not read.
void AssignBytes(CByteArray& array, const void* data, std::size_t count) {
    if (count > static_cast<std::size_t>(INT_MAX)) KVL::ThrowOutOfMemoryException("Common/MessagePart", 40);
    array.SetSize(0);
    if (count == 0) return;
    array.SetSize(static_cast<int>(count));
    std::memcpy(array.GetData(), data, count);
}
