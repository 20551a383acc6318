// The typed layer of output: little-endian binary values, length-prefixed strings,
// serialisable objects and printed numbers.
#pragma once
#include <cstdint>

#include "kvl/CSimpleString.h"
#include "kvl/ISerializable.h"

namespace KVL {

// long is 64 bits here and takes the 8-byte form; a field the formats hold in 4 bytes
// is an int or an unsigned.
class IStreamWriter {
public:
    virtual int Write(const void* buffer, int n) = 0;
    virtual void Write(int value) = 0;                // 4 bytes
    virtual void Write(bool value) = 0;               // 1 byte
    virtual void Write(std::int64_t value) = 0;       // 8 bytes
    virtual void Write(long long value) = 0;          // 8 bytes
    virtual void Write(unsigned value) = 0;           // 4 bytes
    virtual void Write(const CSimpleString& value) = 0;  // 4-byte length, then the text
    virtual void Write(const ISerializable& object) = 0;
    // A text pointer would silently pick the bool form: say CSimpleString or Print.
    void Write(const char*) = delete;
    // Printed forms: text without length or terminator; they return the writer.
    virtual IStreamWriter& Print(float value) = 0;
    virtual IStreamWriter& Print(double value) = 0;
    virtual IStreamWriter& Print(int value) = 0;
    virtual IStreamWriter& Print(const CSimpleString& text) = 0;
    virtual IStreamWriter& Print(const char* text) = 0;
    virtual bool WriteLine(const CSimpleString& line) = 0;
    virtual ~IStreamWriter() = default;
};

}  // namespace KVL
