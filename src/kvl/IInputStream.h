// The byte layer of input: raw bytes and text lines.
#pragma once
#include <cstdint>

#include "kvl/CSimpleString.h"

namespace KVL {

class IInputStream {
public:
    // Bytes read; 0 at the end.
    virtual int Read(void* buffer, int n) = 0;
    // One line without its line end; false at the end.
    virtual bool ReadLine(CSimpleString& line) = 0;
    // Bytes left before the end, or -1 when the stream cannot tell.
    virtual std::int64_t GetRemaining() { return -1; }
    virtual ~IInputStream() = default;
};

}  // namespace KVL
