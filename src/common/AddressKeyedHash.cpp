// Reading the keys of address-keyed files as addresses.
#include "common/AddressKeyedHash.h"

#include <string_view>

#include "common/Address.h"
#include "kvl/CLogger.h"

CAddressKeyedHash::~CAddressKeyedHash() = default;

bool CAddressKeyedHash::SplitPair(const KVL::CString& text, KVL::CString& key, KVL::CString& value) const {
    if (!KVL::CStorableStringHash::SplitPair(text, key, value)) return false;
    std::string_view view(text.GetBuffer(), text.GetLength());
    if (!view.empty() && view.front() == m_chQuoteOpen) {
        std::size_t sep = FindUnquotedOf(view, std::string_view(&m_chSeparator, 1), 0, QuotesCount(view));
        KVL::CString written(view.data(), static_cast<unsigned>(sep == std::string_view::npos ? 0 : sep));
        written.Trim();
        // Text after the closing quote: the quotes were a local part's, not the key's.
        if (sep != std::string_view::npos && !written.IsEmpty() && written[written.GetLength() - 1] != m_chQuoteClose) {
            key = written;
            value = text.Mid(static_cast<unsigned>(sep + 1));
            value.Trim();
        }
    }
    // A key without quotes stays as written: its letter case decides, as ever, which of two
    // lines counts.
    if (key.Find('"') >= 0) {
        KVL::CString address;
        NormalizeAddress(key, address);
        key = address;
    }
    return true;
}

bool CAddressKeyedHash::ValidatePair(KVL::CString& key, KVL::CString& value) {
    if (!key.IsEmpty() && key.Find('"') < 0) return true;
    KVL::GetLogger().Warning("\"%s\": line \"%s: %s\" skipped: its key is no address", m_strPath.GetBuffer(),
                             key.GetBuffer(), value.GetBuffer());
    return false;
}
