// Fuzz target for SEARCH's header tests: any bytes as a header block, read field by field
// in pieces of a size the input chooses. Every field's value is searched in all forms, and
// what the pieces give equals the whole value read at once: the decoded text byte for byte
// and the address list entry for entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Encoding.h"
#include "corvelle/IMAP4HeaderSearch.h"
#include "corvelle/IMAP4Text.h"

namespace {

bool Same(const CEnvelopeAddress& a, const CEnvelopeAddress& b) {
    return a.name == b.name && a.adl == b.adl && a.mailbox == b.mailbox && a.host == b.host &&
           a.hasName == b.hasName && a.hasAdl == b.hasAdl && a.hasMailbox == b.hasMailbox && a.hasHost == b.hasHost;
}

class CChecker : public CHeaderFieldReader::IVisitor {
public:
    CChecker(std::string_view text, std::size_t piece) : m_text(text), m_nPiece(piece) {}
    IByteSink* StartField(std::string_view) override {
        m_value.clear();
        return &m_sink;
    }
    bool EndField() override {
        std::string value = UnfoldHeaderValue(m_value);
        CHeaderValueSearch search(m_text, CHeaderValueSearch::kWritten | CHeaderValueSearch::kDecoded |
                                              CHeaderValueSearch::kAddresses);
        std::string decoded;
        CStringSink decodedSink(decoded);
        CHeaderTextDecoder decoder(decodedSink);
        std::vector<CEnvelopeAddress> addresses;
        CAddressListScanner scanner([&](const CEnvelopeAddress& a, bool) { addresses.push_back(a); });
        std::string_view text = value.c_str();  // the decoded text ends at a NUL
        for (std::size_t at = 0; at < m_value.size(); at += m_nPiece)
            search.Put(m_value.data() + at, std::min(m_nPiece, m_value.size() - at));
        for (std::size_t at = 0; at < text.size(); at += m_nPiece)
            decoder.Put(text.data() + at, std::min(m_nPiece, text.size() - at));
        for (std::size_t at = 0; at < value.size(); at += m_nPiece)
            scanner.Put(value.data() + at, std::min(m_nPiece, value.size() - at));
        search.Finish();
        decoder.Finish();
        scanner.Finish();
        KVL::CString whole = DecodeHeaderText(value.c_str());
        if (decoded != std::string(whole.GetBuffer(), whole.GetLength())) std::abort();
        std::vector<CEnvelopeAddress> list = ParseAddressList(value);
        if (list.size() != addresses.size()) std::abort();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (!Same(list[i], addresses[i])) std::abort();
        return true;
    }

private:
    std::string_view m_text;
    std::size_t m_nPiece;
    std::string m_value;
    CStringSink m_sink{m_value};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 65536) return 0;
    std::size_t piece = 1 + data[0] % 17;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, data[1] % 5);
    std::string_view header(reinterpret_cast<const char*>(data), size);
    CChecker checker(text.size() < size ? text : std::string_view(), piece);
    CHeaderFieldReader reader(checker);
    for (std::size_t at = 0; at < header.size(); at += piece)
        reader.Put(header.data() + at, std::min(piece, header.size() - at));
    reader.Finish();
    return 0;
}
