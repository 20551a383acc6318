// The web user table over "vorq_access".
#include "webadmin/WebUserTable.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "webadmin/Cgi.h"
#include "webadmin/WebAccess.h"

namespace {

std::string PasswordPart(const std::string& value) { return value.substr(0, value.find('/')); }

std::string RightsPart(const std::string& value) {
    std::size_t slash = value.find('/');
    return slash == std::string::npos ? std::string() : value.substr(slash + 1);
}

}  // namespace

bool CWebUserTable::LoadUsers() {
    const char* folder = std::getenv("MAILCONFIGDIR");
    m_strPath = JoinPath(folder ? folder : "", "vorq_access");
    return Load(m_strPath.c_str());
}

bool CWebUserTable::Exists() const {
    struct stat st {};
    return ::stat(m_strPath.c_str(), &st) == 0;
}

bool CWebUserTable::AddUser(const std::string& user, const std::string& password) {
    if (Contains(user)) return false;
    std::string hash = HashWebPassword(password);
    if (hash.empty()) return false;
    SetAt(user, hash + "/");
    return true;
}

bool CWebUserTable::SetPassword(const std::string& user, const std::string& password) {
    std::string value;
    if (!Lookup(user, value)) return false;
    std::string hash = HashWebPassword(password);
    if (hash.empty()) return false;
    SetAt(user, hash + "/" + RightsPart(value));
    return true;
}

bool CWebUserTable::RemoveUser(const std::string& user) { return RemoveKey(user); }

bool CWebUserTable::GetRights(const std::string& user, CStringListEx& rights) const {
    std::string value;
    if (!Lookup(user, value)) return false;
    rights.clear();
    rights.AddTokens(RightsPart(value).c_str(), ",; \t");
    return true;
}

bool CWebUserTable::SetRights(const std::string& user, const CStringListEx& rights) {
    std::string value;
    if (!Lookup(user, value)) return false;
    std::string text;
    for (const std::string& right : rights) {
        if (right.empty()) continue;
        if (!text.empty()) text += ',';
        text += right;
    }
    SetAt(user, PasswordPart(value) + "/" + text);
    return true;
}

bool IsValidWebUserName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F || std::string(":#/,;=\"\\").find(static_cast<char>(c)) != std::string::npos)
            return false;
    return true;
}

bool IsValidRight(const std::string& right) {
    if (right.empty() || right.size() > 253) return false;
    for (unsigned char c : right)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '*' && c != '?') return false;
    return true;
}

bool IsValidDomainName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    enum { labelStart, afterAlnum, afterHyphen } state = labelStart;
    int length = 0;
    for (unsigned char c : name) {
        if (c < 0x80 && std::isalnum(c)) {
            state = afterAlnum;
            ++length;
        } else if (c == '-' && state != labelStart) {
            state = afterHyphen;
            ++length;
        } else if (c == '.' && state == afterAlnum && length <= 63) {
            state = labelStart;
            length = 0;
        } else {
            return false;
        }
    }
    return state == afterAlnum && length <= 63;
}
