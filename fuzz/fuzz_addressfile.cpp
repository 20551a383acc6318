// Fuzz target: the files keyed by address (aliases, masquerading) and the one address a line
// of them names. What a save writes, a load reads back as the same table, and saving that
// writes the same text again; an address read from a line reads the same again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "common/AddressKeyedHash.h"
#include "common/AddressLine.h"
#include "common/Aliases.h"
#include "common/Domains.h"
#include "kvl/CBufferedStreamWriter.h"
#include "kvl/IOutputStream.h"

namespace {

class CTextOut : public KVL::IOutputStream {
public:
    int Write(const void* buffer, int n) override {
        m_text.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
        return n;
    }
    bool WriteLine(const KVL::CSimpleString& line) override {
        m_text.append(line.GetBuffer(), line.GetLength()).push_back('\n');
        return true;
    }
    std::string m_text;
};

// A map whose save goes to memory: the text Save would write into the file.
template <class Map>
class CProbe : public Map {
public:
    std::string Saved() {
        CTextOut out;
        {
            KVL::CBufferedStreamWriter writer(&out);
            this->WriteEntries(writer);
            writer.Flush();
        }
        return out.m_text;
    }
    std::map<std::string, std::string> Table() const {
        std::map<std::string, std::string> table;
        for (auto it = this->GetIterator(); it.HasNext(); it.Advance())
            table[std::string(it.GetKey().GetBuffer(), it.GetKey().GetLength())] =
                std::string(it.GetValue().GetBuffer(), it.GetValue().GetLength());
        return table;
    }
};

template <class Map>
std::string LoadAndSave(const std::string& text, std::map<std::string, std::string>& table) {
    CProbe<Map> map;
    map.LoadText(KVL::CString(text.data(), static_cast<unsigned>(text.size())));
    table = map.Table();
    return map.Saved();
}

template <class Map>
void CheckRoundTrip(const std::string& text) {
    std::map<std::string, std::string> loaded, reloaded, again;
    std::string saved = LoadAndSave<Map>(text, loaded);
    std::string resaved = LoadAndSave<Map>(saved, reloaded);
    if (reloaded != loaded) __builtin_trap();
    // A save keeps only the comment of a line that holds no pair, and a load drops the empty
    // lines at the end: from the second save on the text stays as it is.
    if (LoadAndSave<Map>(resaved, again) != resaved || again != loaded) __builtin_trap();
}

void CheckAddressLine(std::string_view line) {
    KVL::CString address;
    if (!ReadAddressLine(line, address)) {
        if (!address.IsEmpty()) __builtin_trap();
        return;
    }
    if (address.IsEmpty() || std::strpbrk(address, " \t\r\n,;<>()\"\\") != nullptr) __builtin_trap();
    KVL::CString again;
    if (!ReadAddressLine(std::string_view(address.GetBuffer(), address.GetLength()), again) || again != address)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    // The aliases judge keys by the local domains.
    static bool domains = [] {
        GetLocalDomains().AddTail("example.test");
        return true;
    }();
    (void)domains;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        CheckAddressLine(std::string_view(text).substr(at, end - at));
        at = end + 1;
    }
    CheckRoundTrip<CAddressKeyedHash>(text);
    CheckRoundTrip<CAliases>(text);
    return 0;
}
