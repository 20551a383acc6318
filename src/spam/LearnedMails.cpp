// Reading and writing the list of learned mails.
#include "spam/LearnedMails.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/Digest.h"
#include "common/Message.h"
#include "spam/DurableFile.h"

namespace {

// unknown maps to the empty string, but Save writes no tab for that kind.
const char* KindName(EMailKind kind) {
    return kind == EMailKind::spam ? "spam" : kind == EMailKind::ham ? "ham" : "";
}

}  // namespace

// Path, entries and order counter are reset first, so a failed read leaves an empty list bound to
// path; ENOENT from ReadWholeFile counts as success.
bool CLearnedMails::Load(const std::string& path) {
    m_strPath = path;
    m_entries.clear();
    m_nNext = 0;
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return errno == ENOENT;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Lines end at LF, a CR before it is dropped, and a last line without LF is still read.
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        EMailKind kind = EMailKind::unknown;
        // The last tab splits off a kind only when exactly "spam" or "ham" follows: "id\tspam"
        // gives key "id" as spam, while "id\tother" keeps the whole line as a key of unknown kind.
        std::size_t tab = line.rfind('\t');
        if (tab != std::string::npos) {
            std::string name = line.substr(tab + 1);
            if (name == "spam" || name == "ham") {
                kind = name == "spam" ? EMailKind::spam : EMailKind::ham;
                line.resize(tab);
            }
        }
        // A line that was only a tab and a kind is skipped; a repeated key keeps its first place
        // and takes the later kind through Set.
        if (!line.empty()) Set(line, kind);
    }
    return true;
}

bool CLearnedMails::Save() const {
    // The map has no order, so entries are sorted by their order numbers to write them in learning
    // order.
    std::vector<std::pair<std::uint64_t, const std::string*>> order;
    order.reserve(m_entries.size());
    for (const auto& [key, entry] : m_entries) order.emplace_back(entry.order, &key);
    std::sort(order.begin(), order.end());
    std::string out;
    for (const auto& [n, key] : order) {
        EMailKind kind = m_entries.at(*key).kind;
        out += *key;
        if (kind != EMailKind::unknown) out += std::string("\t") + KindName(kind);
        out += '\n';
    }
    // A new file gets ReplaceFileContents' default mode 0600; an existing file keeps its mode.
    return ReplaceFileContents(m_strPath, out);
}

const EMailKind* CLearnedMails::Find(const std::string& key) const {
    auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : &it->second.kind;
}

void CLearnedMails::Set(const std::string& key, EMailKind kind) {
    auto it = m_entries.find(key);
    // A new key takes the next order number; changing the kind of a known key keeps its place.
    if (it == m_entries.end()) m_entries.emplace(key, CEntry{kind, m_nNext++});
    else it->second.kind = kind;
}

// The removed entry's order number stays unused; numbers are given out afresh by the next Load.
void CLearnedMails::Remove(const std::string& key) { m_entries.erase(key); }

std::string CLearnedMails::MailKey(const CMail& mail) {
    std::string key(mail.m_strMessageID.GetBuffer(), mail.m_strMessageID.GetLength());
    if (key.empty()) {
        // Mails without a Message-ID are told apart by their content.
        KVL::CString headers;
        mail.GetHeaders(headers, CMessage::modeNoEnvelope);
        Md5Context context;
        Md5Init(&context);
        Md5Update(&context, reinterpret_cast<const unsigned char*>(headers.GetBuffer()), headers.GetLength());
        // The digest covers the headers without envelope, then the body bytes, so mails that
        // differ in either part get different keys.
        std::size_t length = ByteCount(mail.m_body);
        if (length > 0) Md5Update(&context, mail.m_body.GetData(), static_cast<unsigned>(length));
        unsigned char digest[16];
        Md5Final(digest, &context);
        key = "md5:";
        // Each byte becomes two lowercase hex digits, high half first: 0x3f gives "3f", so the key
        // is "md5:" and 32 digits.
        for (unsigned char b : digest) {
            static const char kHex[] = "0123456789abcdef";
            key += kHex[b >> 4];
            key += kHex[b & 15];
        }
    }
    // CR, LF, tab and NUL would break the one-line, tab-separated format of the file, so each
    // becomes '?'.
    for (char& c : key)
        if (c == '\r' || c == '\n' || c == '\t' || c == 0) c = '?';
    return key;
}
