// The web user table over "vorq_access".
#include "webadmin/WebUserTable.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "common/Sasl.h"
#include "kvl/CLogger.h"
#include "webadmin/Cgi.h"
#include "webadmin/WebAccess.h"

namespace {

// For "pbkdf2$...$.../a.org,*" this gives the text before the first slash; a value without a slash
// is returned whole.
std::string PasswordPart(const std::string& value) { return value.substr(0, value.find('/')); }

// For "<form>/a.org,*" this gives "a.org,*"; with no slash there are no rights.
std::string RightsPart(const std::string& value) {
    std::size_t slash = value.find('/');
    return slash == std::string::npos ? std::string() : value.substr(slash + 1);
}

std::string AccessPath() {
    const char* folder = std::getenv("MAILCONFIGDIR");
    return JoinPath(folder ? folder : "", "vorq_access");
}

}  // namespace

// The path is kept so that Exists and a later save use the same file.
bool CWebUserTable::LoadUsers() {
    m_strPath = AccessPath();
    return Load(m_strPath.c_str());
}

// The path is worked out again here, so a Change needs no LoadUsers before it.
CStorableMap::EUpdate CWebUserTable::Change(bool mayCreate, const std::function<bool()>& edit) {
    m_strPath = AccessPath();
    return Update(m_strPath, mayCreate, edit);
}

// Uses the path kept by LoadUsers or Change; before either it is empty, and stat on an empty path
// fails.
bool CWebUserTable::Exists() const {
    struct stat st {};
    return ::stat(m_strPath.c_str(), &st) == 0;
}

// The user is checked before hashing, so an existing name costs no key derivation; an empty hash
// (a failed derivation) adds nothing.
bool CWebUserTable::AddUser(const std::string& user, const std::string& password) {
    if (Contains(user)) return false;
    std::string hash = HashWebPassword(password);
    return !hash.empty() && AddStoredUser(user, hash);
}

bool CWebUserTable::AddStoredUser(const std::string& user, const std::string& stored) {
    if (Contains(user) || stored.empty()) return false;
    // The trailing "/" marks an empty rights part; GetStoredPassword needs the slash, so an entry
    // without one reads as having no password.
    SetAt(user, stored + "/");
    return true;
}

bool CWebUserTable::SetPassword(const std::string& user, const std::string& password) {
    if (!Contains(user)) return false;
    std::string hash = HashWebPassword(password);
    return !hash.empty() && SetStoredPassword(user, hash);
}

bool CWebUserTable::GetStoredPassword(const std::string& user, std::string& stored) const {
    std::string value;
    // An entry without a slash gives false, so CheckWebLogin treats that user like an unknown one.
    if (!Lookup(user, value) || value.find('/') == std::string::npos) return false;
    stored = PasswordPart(value);
    return true;
}

bool CWebUserTable::SetStoredPassword(const std::string& user, const std::string& stored) {
    std::string value;
    if (!Lookup(user, value)) return false;
    SetAt(user, stored + "/" + RightsPart(value));
    return true;
}

bool CheckWebLogin(const std::string& user, const std::string& password, std::string& stored) {
    CWebUserTable users;
    std::string current;
    // A password holding a NUL is no login: refused as an unknown user is, at the same cost.
    bool known = IsValidWebUserName(user) && !HoldsNul(password) && users.LoadUsers() &&
                 users.GetStoredPassword(user, current);
    if (known && IsSaltedWebPassword(current)) {
        stored = current;
        return VerifyWebPassword(user, password, current);
    }
    // Checking the old form is cheap, so a wrong old-form password, like an unknown user, still
    // spends one derivation; a right one spends it in HashWebPassword below.
    if (!known || !VerifyWebPassword(user, password, current)) {
        SpendKeyDerivation(password);
        return false;
    }
    // The old form gives the password away to whoever reads the file: replace it now.
    std::string hash = HashWebPassword(password);
    if (hash.empty()) return false;
    bool valid = false;
    auto result = users.Change(false, [&] {
        std::string now;
        if (!users.GetStoredPassword(user, now)) return false;  // removed meanwhile
        if (now != current) {
            // Rehashed by another login or given a new password meanwhile: judge by that.
            stored = now;
            valid = VerifyWebPassword(user, password, now);
            return false;
        }
        stored = hash;
        valid = users.SetStoredPassword(user, hash);
        return valid;
    });
    // Change is called with mayCreate false. For kDone or kRefused, the edit's verdict in valid
    // stands: false when the user was removed, the check against the newer form when the entry
    // changed. Any other result still lets the login succeed with the old form.
    if (result == CStorableMap::EUpdate::kDone || result == CStorableMap::EUpdate::kRefused) return valid;
    KVL::GetLogger().Warning("could not replace the old password form of web user \"%s\"", user.c_str());
    // The file still holds the old form, so the session binds that form.
    stored = current;
    return true;
}

bool CWebUserTable::RemoveUser(const std::string& user) { return RemoveKey(user); }

bool CWebUserTable::GetRights(const std::string& user, CStringListEx& rights) const {
    std::string value;
    if (!Lookup(user, value)) return false;
    // The list is cleared only once the user is found; for an unknown user it is left as it was.
    rights.clear();
    rights.AddTokens(RightsPart(value).c_str(), ",; \t");
    return true;
}

bool CWebUserTable::SetRights(const std::string& user, const CStringListEx& rights) {
    std::string value;
    if (!Lookup(user, value)) return false;
    std::string text;
    for (const std::string& right : rights) {
        // Empty entries are dropped: {"a.org", "", "*"} is stored as "a.org,*".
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
        // The c < 0x80 test keeps bytes above ASCII out of isalnum. Trace of "a-b.c": a, -, b give
        // length 3 ending after an alphanumeric, the dot starts a new label, and c ends it, so the
        // name is valid. "-a", "a-.b", "a..b" and "a." are all refused.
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
