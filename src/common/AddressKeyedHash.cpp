// Reading the keys and values of address-keyed files as addresses.
#include "common/AddressKeyedHash.h"

#include <string_view>

#include "common/AddressLine.h"
#include "kvl/CLogger.h"

namespace {

// The separator of key and value; quotes are double quotes.
constexpr char kSeparator = ':';

std::string_view View(const KVL::CString& text) { return std::string_view(text.GetBuffer(), text.GetLength()); }

// The first separator outside quoted strings, read from the start; npos when there is none
// (or a quote that opens before it never closes).
std::size_t KeyEnd(std::string_view line, char separator) {
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == separator) return at;
        if (line[at] != '"') ++at;
        else if ((at = QuotedStringEnd(line, at)) == std::string_view::npos) break;
    }
    return std::string_view::npos;
}

// The text as the one address it names; as written when it names none.
KVL::CString AsAddress(const KVL::CString& text) {
    KVL::CString address;
    return ReadAddressLine(View(text), address) ? address : text;
}

}  // namespace

bool ReadAddressKeyedLine(std::string_view line, KVL::CString& key, KVL::CString& value) {
    // A separator in a comment of the key is the comment's ("a@x (old: b): c").
    std::size_t sep = KeyEnd(BlankedComments(line), kSeparator);
    if (sep == std::string_view::npos) {
        // Every separator stands inside quotes: a key in quotes up to the first closing one,
        // as any configuration file reads it.
        std::size_t close = line.size() >= 2 && line.front() == '"' ? line.find('"', 1) : std::string_view::npos;
        sep = close == std::string_view::npos ? close : line.find(kSeparator, close + 1);
        if (sep == std::string_view::npos) return false;
        key = KVL::CString(line.data() + 1, static_cast<unsigned>(close - 1));
    } else {
        key = KVL::CString(line.data(), static_cast<unsigned>(sep));
        key.Trim();
        // A key wholly in quotes is the text inside them: it may hold the separator.
        std::string_view written = View(key);
        if (written.size() >= 2 && written.front() == '"' && QuotedStringEnd(written, 0) == written.size())
            key = key.Mid(1, key.GetLength() - 2);
    }
    value = KVL::CString(line.data() + sep + 1, static_cast<unsigned>(line.size() - sep - 1));
    key.Trim();
    value.Trim();
    key = AsAddress(key);
    if (!value.IsEmpty()) value = AsAddress(value);
    return true;
}

CAddressKeyedHash::~CAddressKeyedHash() = default;

bool CAddressKeyedHash::SplitPair(const KVL::CString& text, KVL::CString& key, KVL::CString& value) const {
    return ReadAddressKeyedLine(View(text), key, value);
}

bool CAddressKeyedHash::OnBeforeRead() {
    m_keyLines.clear();
    return true;
}

bool CAddressKeyedHash::ValidatePair(KVL::CString& key, KVL::CString& value) {
    m_keyLines[std::string(View(key))] = m_nReadLine;
    KVL::CString read;
    const char* what = nullptr;
    if (!ReadAddressLine(View(key), read)) what = "its key";
    else if (!value.IsEmpty() && !ReadAddressLine(View(value), read)) what = "its value";
    if (what == nullptr) return true;
    KVL::GetLogger().Warning("\"%s\": line \"%s: %s\" skipped: %s names no single address", m_strPath.GetBuffer(),
                             key.GetBuffer(), value.GetBuffer(), what);
    return false;
}

void CAddressKeyedHash::OnRepeatedKey(const KVL::CString& key, const KVL::CString& text) {
    auto first = m_keyLines.find(std::string(View(key)));
    int firstLine = first != m_keyLines.end() ? first->second : 0;
    KVL::GetLogger().Warning("\"%s\": line %d \"%s\" skipped: line %d names the key <%s> already and counts",
                             m_strPath.GetBuffer(), m_nReadLine, text.GetBuffer(), firstLine, key.GetBuffer());
}
