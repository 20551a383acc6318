// The reader the programs create over an input stream; it reads as CStreamReader does.
#pragma once
#include "kvl/CStreamReader.h"

namespace KVL {

class CBufferedStreamReader : public CStreamReader {
public:
    explicit CBufferedStreamReader(IInputStream* in) : CStreamReader(in) {}
};

}  // namespace KVL
