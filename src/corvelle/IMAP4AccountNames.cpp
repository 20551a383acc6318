// Mailbox names of an account: which names are accepted, the folder a name maps to, the
// LIST wildcard match and the escaped form of the subscriptions file.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/AutoReply.h"
#include "corvelle/IMAP4Account.h"
#include "kvl/CFile.h"

namespace {

constexpr std::size_t kMaxNameLength = 1000;
constexpr std::size_t kMaxComponentLength = 255;

// The store's own files in every mailbox folder and the account's own files; a folder of
// such a name would be taken for them (file names compare without letter case).
const char* const kReservedNames[] = {"config", "flags", "password", "subscriptions", kAutoReplyRecordName};

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

std::vector<std::string> SplitName(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool IsInboxText(const std::string& text) { return strcasecmp(text.c_str(), "INBOX") == 0; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The wildcard match row by row over the name (a client's pattern must not be able to make
// it backtrack without end): row[j] says whether the name read so far matches the first j
// pattern characters.
bool MatchPattern(const std::string& name, std::string pattern, char delimiter) {
    // Runs of wildcards match what their widest member matches.
    std::string packed;
    std::size_t literals = 0;
    for (char c : pattern) {
        bool wild = c == '*' || c == '%';
        if (wild && !packed.empty() && (packed.back() == '*' || packed.back() == '%')) {
            if (c == '*') packed.back() = '*';
            continue;
        }
        if (!wild) ++literals;
        packed += c;
    }
    if (literals > name.size()) return false;
    std::size_t m = packed.size();
    std::vector<char> row(m + 1, 0), next(m + 1, 0);
    row[0] = 1;
    for (std::size_t j = 1; j <= m && (packed[j - 1] == '*' || packed[j - 1] == '%'); ++j) row[j] = 1;
    for (char c : name) {
        next[0] = 0;
        for (std::size_t j = 1; j <= m; ++j) {
            char p = packed[j - 1];
            if (p == '*') next[j] = next[j - 1] || row[j];
            else if (p == '%') next[j] = next[j - 1] || (row[j] && c != delimiter);
            else next[j] = row[j - 1] && Lower(c) == Lower(p);
        }
        row.swap(next);
    }
    return row[m] != 0;
}

}  // namespace

bool CIMAP4Account::IsInbox(const char* name) { return name != nullptr && strcasecmp(name, "INBOX") == 0; }

KVL::CString CIMAP4Account::CanonicalName(const char* name) {
    if (IsInbox(name)) return "INBOX";
    return name ? name : "";
}

CIMAP4Account::EResult CIMAP4Account::CheckMailboxName(const char* name) const {
    if (name == nullptr || *name == 0) return resultInvalidName;
    std::string text = name;
    if (IsInboxText(text)) return resultOk;
    if (text.size() > kMaxNameLength) return resultInvalidName;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') return resultInvalidName;
    }
    std::vector<std::string> parts = SplitName(text);
    // "inbox/x" would sit below INBOX's placeholder yet name a different mailbox.
    if (parts.size() > 1 && IsInboxText(parts[0]) && parts[0] != "INBOX") return resultInvalidName;
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || part == ".." || part.size() > kMaxComponentLength) return resultInvalidName;
        for (const char* reserved : kReservedNames) {
            if (strcasecmp(part.c_str(), reserved) == 0) return resultInvalidName;
        }
        if (EndsWithNoCase(part, ".eml") || EndsWithNoCase(part, ".tmp")) return resultInvalidName;
    }
    // No component of the folder path may lead elsewhere through a symlink.
    std::string path = GetFolder().GetBuffer();
    for (const std::string& part : parts) {
        path += "/" + part;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) break;  // the rest does not exist yet
        if (S_ISLNK(st.st_mode)) return resultInvalidName;
    }
    return resultOk;
}

bool CIMAP4Account::GetMailboxFolder(const char* name, KVL::CString& folder) const {
    folder.Empty();
    if (CheckMailboxName(name) != resultOk) return false;
    folder = IsInbox(name) ? GetFolder() : KVL::CFile::CombinePath(name, GetFolder());
    return true;
}

bool CIMAP4Account::MatchMailboxPattern(const char* name, const char* pattern, char delimiter) {
    if (name == nullptr || pattern == nullptr) return false;
    if (std::strpbrk(name, "*%") != nullptr) return false;
    return MatchPattern(name, pattern, delimiter);
}

KVL::CString CIMAP4Account::EscapeSubscriptionName(const char* name) {
    std::string out;
    for (const char* p = name ? name : ""; *p != 0; ++p) {
        switch (*p) {
        case '$': out += "$$"; break;
        case ',': out += "$k"; break;
        case '#': out += "$h"; break;
        case '\r':
        case '\n': break;
        default: out += *p; break;
        }
    }
    return out.c_str();
}

KVL::CString CIMAP4Account::UnescapeSubscriptionName(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p != 0; ++p) {
        if (*p != '$') {
            out += *p;
            continue;
        }
        char next = p[1];
        if (next == 0) break;  // a "$" at the very end is dropped
        ++p;
        if (next == '$') out += '$';
        else if (next == 'k' || next == 'K') out += ',';
        else if (next == 'h' || next == 'H') out += '#';
        // any other pair is dropped
    }
    return out.c_str();
}
