// The byte layer of output: raw bytes and text lines.
#pragma once
#include "kvl/CSimpleString.h"

namespace KVL {

class IOutputStream {
public:
    // Writes all n bytes (or raises); returns n.
    virtual int Write(const void* buffer, int n) = 0;
    // The line and one line feed; false when the stream takes no text lines.
    virtual bool WriteLine(const CSimpleString& line) = 0;
    virtual ~IOutputStream() = default;
};

}  // namespace KVL
