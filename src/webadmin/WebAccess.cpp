// Checking the login cookie against "vorq_access" and the session's secrets.
#include "webadmin/WebAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/Sasl.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "webadmin/Cgi.h"
#include "webadmin/WebPage.h"

namespace {

// This count is written into every new hash. VerifyWebPassword reads the count from the stored
// string, so a change here affects only hashes made afterwards.
constexpr int kPbkdf2Iterations = 100000;
// The key length in bytes; the key file holds the key as 64 hex digits.
constexpr std::size_t kKeyBytes = 32;

// Lower-case hex, high nibble first, two digits a byte: 0xA5 gives "a5".
std::string ToHex(const unsigned char* data, std::size_t n) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

// Odd length or any character that is not a hex digit fails; out is cleared first and may hold a
// partial result on failure.
bool FromHex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// An unset variable gives an empty string, which callers treat as having no folder.
std::string ConfigFolder() {
    const char* folder = std::getenv("MAILCONFIGDIR");
    return folder ? folder : "";
}

// The signing key signs every login cookie: only a regular file with one name that no one
// else may read is taken; anything else at the name is refused with a log line.
bool ReadKeyFile(const std::string& path, std::string& key) {
    KVL::CFile file;
    try {
        file.Open(path.c_str(), KVL::CFile::typeBinary | KVL::CFile::modeRead | KVL::CFile::modeOneName);
    } catch (const KVL::CFileException& e) {
        // A missing file returns false without a log line, so GetServerKey goes on to make one.
        if (e.GetLibError() != ENOENT)
            KVL::GetLogger().Error("web key '%s' cannot be used: %s", path.c_str(),
                                   KVL::CFile::RefusalReason(e.GetLibError()));
        return false;
    }
    struct stat st {};
    // Any group or other permission bit refuses the key.
    if (::fstat(file.GetHandle(), &st) != 0 || (st.st_mode & 077) != 0) {
        KVL::GetLogger().Error("web key '%s' cannot be used: others may read it; remove it, a new one is made",
                               path.c_str());
        return false;
    }
    // Reads up to 65 bytes but keeps the first 64; fewer than 64 fails. The hex text itself is the
    // HMAC key and is not decoded.
    char buffer[2 * kKeyBytes + 1];
    int n;
    try {
        n = file.Read(buffer, sizeof buffer);
    } catch (const KVL::CFileException&) {
        return false;
    }
    if (n < static_cast<int>(2 * kKeyBytes)) return false;
    key.assign(buffer, 2 * kKeyBytes);
    return true;
}

// Counts every derivation in the process, including those made by SpendKeyDerivation.
long g_nDerivations = 0;

// PBKDF2 with HMAC-SHA256 gives 32 bytes, returned as 64 hex digits. A failure gives an empty
// string, which VerifyWebPassword treats as no match.
std::string Pbkdf2Hex(const std::string& password, const std::vector<unsigned char>& salt, int iterations) {
    ++g_nDerivations;
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out, out) != 1)
        return std::string();
    return ToHex(out, sizeof out);
}

}  // namespace

// Each password character is multiplied by the lower-cased user name character at the same cycling
// position and printed as at least four hex digits. Example: user "ab", password "x" gives 97 ×
// 120 = 11640 = 0x2d78, so "2d78". A negative product prints as an eight-digit unsigned value. An
// empty user name gives an empty string.
std::string EncodeWebPassword(const std::string& userName, const std::string& password) {
    std::string result;
    if (userName.empty()) return result;
    char buffer[16];
    std::size_t i = 0;
    for (char p : password) {
        auto u = static_cast<signed char>(std::tolower(static_cast<unsigned char>(userName[i])));
        int product = static_cast<int>(u) * static_cast<int>(static_cast<signed char>(p));
        std::snprintf(buffer, sizeof buffer, "%04x", static_cast<unsigned>(product));
        result += buffer;
        if (++i == userName.size()) i = 0;
    }
    return result;
}

// The stored form is "pbkdf2$<iterations>$<32 hex digits of salt>$<64 hex digits of hash>". A
// failure of the random source or of the derivation gives an empty string.
std::string HashWebPassword(const std::string& password) {
    std::vector<unsigned char> salt(16);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::string();
    std::string hash = Pbkdf2Hex(password, salt, kPbkdf2Iterations);
    if (hash.empty()) return hash;
    return "pbkdf2$" + std::to_string(kPbkdf2Iterations) + "$" + ToHex(salt.data(), salt.size()) + "$" + hash;
}

bool VerifyWebPassword(const std::string& userName, const std::string& password, const std::string& stored) {
    // The key derivation pads its key with NULs: "pw\0" would match the hash of "pw".
    if (stored.empty() || HoldsNul(userName) || HoldsNul(password)) return false;
    if (IsSaltedWebPassword(stored)) {
        // 7 is the length of "pbkdf2$". a is the '$' after the count and b the '$' after the salt;
        // the hash is everything after b.
        std::size_t a = stored.find('$', 7), b = a == std::string::npos ? a : stored.find('$', a + 1);
        if (b == std::string::npos) return false;
        int iterations = std::atoi(stored.substr(7, a - 7).c_str());
        std::vector<unsigned char> salt;
        // An iteration count outside 1 to 10000000, or a salt that is not hex, refuses the
        // password.
        if (iterations < 1 || iterations > 10000000 || !FromHex(stored.substr(a + 1, b - a - 1), salt)) return false;
        std::string hash = Pbkdf2Hex(password, salt, iterations);
        return !hash.empty() && EqualInConstantTime(hash, stored.substr(b + 1));
    }
    // For the unsalted form, an empty password never matches, and the stored text must equal
    // EncodeWebPassword exactly.
    if (password.empty()) return false;
    return EqualInConstantTime(EncodeWebPassword(userName, password), stored);
}

// True only when "pbkdf2$" starts the text.
bool IsSaltedWebPassword(const std::string& stored) { return stored.rfind("pbkdf2$", 0) == 0; }

// Costs one full derivation at the standard count, the same work as verifying a new hash; the
// result is discarded.
void SpendKeyDerivation(const std::string& password) {
    std::vector<unsigned char> salt(16, 0);
    (void)Pbkdf2Hex(password, salt, kPbkdf2Iterations);
}

long CountKeyDerivations() { return g_nDerivations; }

bool EqualInConstantTime(const std::string& a, const std::string& b) {
    // Different lengths return false at once. Strings of equal length go through CRYPTO_memcmp,
    // whose time does not depend on where they differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// HMAC-SHA256 as 64 hex digits; the key passed in is the key file's hex text.
std::string HmacHex(const std::string& key, const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &length);
    return ToHex(mac, length);
}

// Uses the key file if it is usable. Otherwise it writes 32 random bytes as hex plus a newline to
// a temporary file named by process id, then moves that file into place without replacing. The
// file is read again in every case, so the process that placed its key first decides the key for
// all.
bool GetServerKey(std::string& key) {
    std::string folder = ConfigFolder();
    if (folder.empty()) return false;
    std::string path = JoinPath(folder, "vorq_key");
    if (ReadKeyFile(path, key)) return true;
    unsigned char bytes[kKeyBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    std::string text = ToHex(bytes, sizeof bytes) + "\n";
    // Made aside and moved into place without replacing: two first requests cannot end
    // with different keys, and the key never has a second name (which would refuse it).
    std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    int fd = KVL::CFile::CreateFresh(temp.c_str(), O_WRONLY, 0600);
    if (fd < 0) return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // A failed write or a failed rename, for example because another request placed the key first,
    // only removes the temporary file.
    if (!written || !KVL::CFile::RenameNoReplace(temp.c_str(), path.c_str())) ::unlink(temp.c_str());
    return ReadKeyFile(path, key);
}

// The cookie is "user,expiry,mac". The MAC covers the stored password entry and the session
// generation, so a new password or a higher generation makes every earlier cookie fail. The
// "session" label keeps these MACs apart from the token MACs.
std::string MakeSessionCookie(const std::string& key, const std::string& user, const std::string& storedPassword,
                              const std::string& generation, std::time_t expiry) {
    std::string expiryText = std::to_string(static_cast<long long>(expiry));
    return user + "," + expiryText + "," +
           HmacHex(key, "session\n" + user + "\n" + expiryText + "\n" + storedPassword + "\n" + generation);
}

std::string GetSessionGeneration(const std::string& user) {
    CConfigMap sessions;
    // A missing file or an unknown user gives generation "0".
    if (!sessions.LoadFromConfigDir("vorq_sessions", "MAILCONFIGDIR")) return "0";
    return sessions.GetString(user.c_str(), "0");
}

bool EndWebSessions(const std::string& user) {
    std::string folder = ConfigFolder();
    if (folder.empty()) return false;
    CConfigMap sessions;
    // Raises the user's generation by one under the file's lock, creating the file when it is
    // missing; a value that is not a number counts as 0 and becomes 1. Every cookie of the user
    // made before then stops matching.
    auto result = sessions.Update(JoinPath(folder, "vorq_sessions"), true, [&] {
        sessions.SetAt(user, std::to_string(std::atoll(sessions.GetString(user.c_str(), "0").c_str()) + 1));
        return true;
    });
    return result == CStorableMap::EUpdate::kDone;
}

std::string SessionCookieHeader(const std::string& value) {
    const char* https = std::getenv("HTTPS");
    // Secure is added only when HTTPS is "on", in any letter case.
    bool secure = https != nullptr && strcasecmp(https, "on") == 0;
    return "Set-Cookie: plovix=" + value + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

// An empty value with Max-Age=0 makes the browser delete the cookie.
std::string ClearCookieHeader() { return SessionCookieHeader("") + "; Max-Age=0"; }

// Splits at ';', skips leading blanks and tabs, and needs "name=" at the start of a piece;
// trailing blanks of the value are trimmed and the first match wins. Example: "a=1; plovix=u,9,ff
// " gives "u,9,ff". Because start may equal the header's size, an empty last piece is also tried.
bool FindCookie(const std::string& header, const char* name, std::string& value) {
    std::size_t start = 0;
    std::string wanted = name;
    while (start <= header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        std::string piece = header.substr(start, end - start);
        std::size_t first = piece.find_first_not_of(" \t");
        if (first != std::string::npos && piece.compare(first, wanted.size() + 1, wanted + "=") == 0) {
            value = piece.substr(first + wanted.size() + 1);
            std::size_t last = value.find_last_not_of(" \t");
            value.erase(last == std::string::npos ? 0 : last + 1);
            return true;
        }
        start = end + 1;
    }
    return false;
}

CWebAccess::CWebAccess() {
    const char* cookie = std::getenv("HTTP_COOKIE");
    Check(cookie ? cookie : "");
}

CWebAccess::CWebAccess(const std::string& cookieHeader) { Check(cookieHeader); }

// Each failed step leaves one HTML comment for WriteDiagnostics and returns with no login, in this
// order: access file, cookie, cookie form, user entry, key, MAC, expiry, rights.
void CWebAccess::Check(const std::string& cookieHeader) {
    CConfigMap access;
    if (!access.LoadFromConfigDir("vorq_access", "MAILCONFIGDIR")) {
        m_diagnostics.push_back("<!-- Could not load vorq_access, check file permissions or MAILCONFIGDIR -->");
        return;
    }
    std::string cookie;
    if (!FindCookie(cookieHeader, "plovix", cookie)) {
        m_diagnostics.push_back("<!-- Could not read cookie plovix, check browsers cookie settings -->");
        return;
    }
    std::size_t first = cookie.find(','), second = first == std::string::npos ? first : cookie.find(',', first + 1);
    if (second == std::string::npos) {
        m_diagnostics.push_back(
            "<!-- Cookie plovix seems to be damaged [1], check browsers cookie settings or HTTP-proxies -->");
        return;
    }
    // The user is the text before the first comma and the expiry the text between the two commas;
    // the rest is the MAC, which is checked as part of the whole cookie.
    std::string user = cookie.substr(0, first);
    std::string expiryText = cookie.substr(first + 1, second - first - 1);
    std::string value = access.GetString(user.c_str(), "");
    // An access entry is "stored password/rights". An unknown user gives an empty entry and fails
    // here.
    std::size_t slash = value.find('/');
    if (slash == std::string::npos) {
        m_diagnostics.push_back(
            "<!-- Cookie plovix seems to be damaged [2], check browsers cookie settings or HTTP-proxies -->");
        return;
    }
    if (!GetServerKey(m_strKey)) {
        m_diagnostics.push_back("<!-- Could not read or create vorq_key, check file permissions or MAILCONFIGDIR -->");
        return;
    }
    char* end = nullptr;
    long long expiry = std::strtoll(expiryText.c_str(), &end, 10);
    std::string expected = MakeSessionCookie(m_strKey, user, value.substr(0, slash), GetSessionGeneration(user),
                                             static_cast<std::time_t>(expiry));
    // The expiry must be all digits; it is checked together with the MAC recomputed over the
    // parsed expiry, so both failures show the same message.
    if (expiryText.empty() || *end != 0 || !EqualInConstantTime(expected, cookie)) {
        m_diagnostics.push_back("<!-- Wrong password, retype and check password-managers in your browser -->");
        return;
    }
    // The expiry is in seconds since the epoch and is compared with the current time.
    if (expiry < static_cast<long long>(std::time(nullptr))) {
        m_diagnostics.push_back("<!-- Session expired, please log in again -->");
        return;
    }
    CStringListEx rights;
    // The rights after the slash are split at commas, semicolons, blanks and tabs.
    rights.AddTokens(value.c_str() + slash + 1, ",; \t");
    m_rights.assign(rights.begin(), rights.end());
    if (m_rights.empty()) {
        m_diagnostics.push_back("<!-- User is not allowed to configure any domains -->");
        return;
    }
    m_strUser = user;
    m_strCookie = cookie;
    m_bLoggedIn = true;
}

bool CWebAccess::IsAdministrator() const {
    if (!m_bLoggedIn) return false;
    // Only a right that is exactly "*" makes an administrator.
    for (const std::string& right : m_rights)
        if (right == "*") return true;
    return false;
}

bool CWebAccess::MayManageDomain(const std::string& domain) const {
    if (!m_bLoggedIn) return false;
    for (const std::string& right : m_rights)
        if (WildcardMatch(domain.c_str(), right.c_str())) return true;
    return false;
}

void CWebAccess::WriteDiagnostics() const {
    for (const std::string& line : m_diagnostics) WriteLine(line);
}

std::string CWebAccess::GetToken() const {
    if (!m_bLoggedIn) return std::string();
    // The token is derived from the key and the whole cookie, so it needs no storage and changes
    // with every new cookie; the "token" label keeps it apart from the cookie MAC.
    return HmacHex(m_strKey, "token\n" + m_strCookie);
}

bool CWebAccess::MayChange(const CCgiRequest& request) const {
    // Only a POST request from a logged-in user can be allowed.
    if (!m_bLoggedIn || !request.IsPost()) return false;
    // From the posted fields alone: a token in the query string would land in access logs.
    return EqualInConstantTime(GetToken(), request.GetPosted("token"));
}

std::string CWebAccess::RefuseChange(const CCgiRequest& request) const {
    // An empty result means the change may go on; any refusal is logged with the user's name.
    if (MayChange(request)) return std::string();
    // A body beyond the bound is never read, so its token is unknown: say why.
    if (request.IsBodyTooLarge()) {
        KVL::GetLogger().Warning("refused a change by \"%s\" with a request body over %ld bytes", m_strUser.c_str(),
                                 kMaxContentLength);
        return Messages::kTooLarge;
    }
    KVL::GetLogger().Warning("refused a change by \"%s\" without the session's token", m_strUser.c_str());
    return Messages::kForged;
}
