// Objects that write themselves to a typed stream and read themselves back.
#pragma once

namespace KVL {

class IStreamReader;
class IStreamWriter;

class ISerializable {
public:
    virtual void Load(IStreamReader& reader) = 0;
    virtual void Store(IStreamWriter& writer) const = 0;
    virtual ~ISerializable() = default;
};

}  // namespace KVL
