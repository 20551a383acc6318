// Blocklist and content filter matching.
#include "common/MailFilter.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "common/Encoding.h"
#include "common/Message.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

// An unset or empty MAILCONFIGDIR, or a null name, gives false without touching the list.
bool LoadFromConfig(KVL::CStorableStringList& list, const char* fileName) {
    const char* folder = std::getenv("MAILCONFIGDIR");
    if (folder == nullptr || *folder == 0 || fileName == nullptr) return false;
    return list.LoadOrEmpty(KVL::CFile::CombinePath(fileName, folder));
}

// Null reads as empty. The cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lowered(const char* text) {
    std::string out = text ? text : "";
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

CNetFilter::~CNetFilter() = default;

CMailFilter::CMailFilter() { m_bTrim = false; }

CMailFilter::~CMailFilter() = default;

// blank is true only for a non-empty entry made entirely of white space. Such a line is kept among
// the file's lines but never among its entries. Example: "   # note" is silent, while "   " alone
// is warned about. Any other line, including an empty entry, goes to the base reader.
void CMailFilter::ReadLine(KVL::CString& line, KVL::CStringList& entries, KVL::CStringList& lines) {
    KVL::CString entry = line.LeftOf('#');
    bool blank = !entry.IsEmpty();
    for (const char* p = entry; *p && blank; ++p) blank = std::isspace(static_cast<unsigned char>(*p)) != 0;
    if (!blank) {
        KVL::CStorableStringList::ReadLine(line, entries, lines);
        return;
    }
    lines.AddTail(line);
    // Blanks before a comment are its indentation; a line of blanks alone is a slip.
    if (line.Find('#') < 0)
        KVL::GetLogger().Warning("entry of white space only in line %d of \"%s\" skipped", lines.GetCount(),
                                 GetPath().GetBuffer());
}

// A single instance each for the blocklist and the filters, built on first use.
CNetFilter& GetBlocklist() {
    static CNetFilter blocklist;
    return blocklist;
}

CMailFilter& GetMailFilter() {
    static CMailFilter filters;
    return filters;
}

bool LoadNetFilter(const char* fileName) { return LoadFromConfig(GetBlocklist(), fileName); }

bool LoadMailFilter(const char* fileName) { return LoadFromConfig(GetMailFilter(), fileName); }

// The whole text is matched against each pattern in file order. A null or empty text matches
// nothing.
int MatchBlocklist(const char* text) {
    if (text == nullptr || *text == 0) return -1;
    KVL::CStringList::CIterator it(GetBlocklist());
    for (int i = 0; it.HasNext(); ++i, it.Advance())
        if (KVL::MatchWildcardNoCase(text, it.Current())) return i;
    return -1;
}

// Both sides are lowered and the first entry found as a substring wins. entry receives the lowered
// form, not the entry as written. A signature longer than the text is skipped without a search.
bool MatchMailFilter(const char* text, KVL::CString& entry) {
    std::string lower = Lowered(text);
    if (lower.empty()) return false;
    KVL::CStringList::CIterator it(GetMailFilter());
    for (; it.HasNext(); it.Advance()) {
        std::string signature = Lowered(it.Current());
        if (signature.size() <= lower.size() && lower.find(signature) != std::string::npos) {
            entry = signature.c_str();
            return true;
        }
    }
    return false;
}

// A part with a boundary is searched child by child, and the walk stops at the first match. Any
// other part is searched only when its type begins with "text/".
bool MatchMailFilterInPart(const CMessagePart& part, KVL::CString& entry) {
    if (!part.m_strBoundary.IsEmpty()) {
        bool found = false;
        part.ForEachPart([&](CMessagePart& child) {
            found = MatchMailFilterInPart(child, entry);
            return !found;
        });
        return found;
    }
    // Media types ignore case: "TEXT/plain" is searched like "text/plain".
    if (part.m_strContentType.GetLength() <= 4 || strncasecmp(part.m_strContentType, "text/", 5) != 0) return false;
    std::size_t n = ByteCount(part.m_body);
    const char* body = reinterpret_cast<const char*>(part.m_body.GetData());
    // The body is cut at its first NUL, which also ends the strings passed to the decoders.
    std::string text = n ? std::string(body, strnlen(body, n)) : std::string();
    if (part.m_strContentTransferEncoding.CompareNoCase("base64") == 0)
        return MatchMailFilter(Base64Decode(text.c_str()), entry);
    if (part.m_strContentTransferEncoding.CompareNoCase("quoted-printable") == 0)
        return MatchMailFilter(QuotedPrintableDecode(text.c_str()), entry);
    return MatchMailFilter(text.c_str(), entry);
}

// The Subject is searched first; the parts are searched only when it has no match.
bool MatchMailFilterInMessage(const CMessage& mail, KVL::CString& entry) {
    return MatchMailFilter(mail.m_strSubject, entry) || MatchMailFilterInPart(mail, entry);
}
