// The web users and rights file "vorq_access", the login cookie "plovix" and the
// anti-forgery token of the pages that change something.
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "webadmin/MapEx.h"

class CCgiRequest;

// How long a login cookie stays valid.
constexpr long kSessionSeconds = 8 * 3600;

// The stored password form the file has always held: four hex digits per password byte,
// the byte times the lower-cased user-name byte (repeating); empty for an empty user name.
std::string EncodeWebPassword(const std::string& userName, const std::string& password);
// A salted PBKDF2-SHA256 form for new entries: "pbkdf2$<iterations>$<salt hex>$<hash hex>".
std::string HashWebPassword(const std::string& password);
// Whether password matches a stored form (either kind); an empty stored form never does,
// nor a user name or password holding a NUL.
bool VerifyWebPassword(const std::string& userName, const std::string& password, const std::string& stored);
// Whether a stored form is the salted one (else the old encoded form, to be replaced).
bool IsSaltedWebPassword(const std::string& stored);
// The work of one key derivation with nothing to compare: a failed login that would not
// reach one costs the same, so the answer time tells no user names.
void SpendKeyDerivation(const std::string& password);
// The key derivations this process has run.
long CountKeyDerivations();

// The pages' secret: 32 random bytes kept as hex in "$MAILCONFIGDIR/vorq_key" (mode 0600),
// made on first use. False when it cannot be read or made.
bool GetServerKey(std::string& key);
// Lower-case hex HMAC-SHA256 of text.
std::string HmacHex(const std::string& key, const std::string& text);
// Compares without leaking where two texts differ.
bool EqualInConstantTime(const std::string& a, const std::string& b);

// The cookie value of a login: user, expiry (seconds since the epoch) and a MAC over both,
// the stored password form and the user's session generation, so a password change or a
// logout ends every session.
std::string MakeSessionCookie(const std::string& key, const std::string& user, const std::string& storedPassword,
                              const std::string& generation, std::time_t expiry);
// The user's session generation in "$MAILCONFIGDIR/vorq_sessions" ("0" when none).
std::string GetSessionGeneration(const std::string& user);
// Ends every session of the user: counts the generation up. False when it cannot be saved.
bool EndWebSessions(const std::string& user);
// The Set-Cookie line of a session (Secure when the request came over TLS).
std::string SessionCookieHeader(const std::string& value);
// The Set-Cookie line that makes the browser drop the session cookie.
std::string ClearCookieHeader();

// One page run's view of the logged-in web user.
class CWebAccess {
public:
    // Reads vorq_access and the cookie from the environment (HTTP_COOKIE).
    CWebAccess();
    // Checks the given cookie header (tests).
    explicit CWebAccess(const std::string& cookieHeader);

    bool IsLoggedIn() const { return m_bLoggedIn; }
    bool IsAdministrator() const;
    bool MayManageDomain(const std::string& domain) const;
    const std::string& GetUser() const { return m_strUser; }
    const std::vector<std::string>& GetRights() const { return m_rights; }
    // The diagnostic comment lines of the check (HTML comments), for the page body.
    void WriteDiagnostics() const;
    const std::vector<std::string>& GetDiagnostics() const { return m_diagnostics; }

    // The token the page's forms and scripts send back; empty when not logged in.
    std::string GetToken() const;
    // A change may go ahead: the request is a POST whose posted field "token" (never one
    // of the query string) is this session's.
    bool MayChange(const CCgiRequest& request) const;
    // Empty when MayChange, else the error row's message (logged).
    std::string RefuseChange(const CCgiRequest& request) const;

private:
    void Check(const std::string& cookieHeader);

    bool m_bLoggedIn = false;
    std::string m_strUser;
    std::string m_strCookie;
    std::string m_strKey;
    std::vector<std::string> m_rights;
    std::vector<std::string> m_diagnostics;
};

// The value of one cookie in a Cookie header; false when it is not there.
bool FindCookie(const std::string& header, const char* name, std::string& value);
