// The typed layer of input: little-endian binary values, length-prefixed strings and
// serialisable objects.
#pragma once
#include <cstdint>

#include "kvl/CSimpleString.h"
#include "kvl/ISerializable.h"

namespace KVL {

// long is 64 bits here and takes the 8-byte form; a field the formats hold in 4 bytes
// is an int or an unsigned.
class IStreamReader {
public:
    virtual int Read(void* buffer, int n) = 0;
    virtual void Read(int& value) = 0;                // 4 bytes
    virtual void Read(bool& value) = 0;               // 1 byte
    virtual void Read(std::int64_t& value) = 0;       // 8 bytes
    virtual void Read(long long& value) = 0;          // 8 bytes
    virtual void Read(unsigned& value) = 0;           // 4 bytes
    virtual void Read(CSimpleString& value) = 0;      // 4-byte length, then the text
    virtual void Read(ISerializable& object) = 0;
    virtual bool ReadLine(CSimpleString& line) = 0;
    virtual ~IStreamReader() = default;
};

}  // namespace KVL
