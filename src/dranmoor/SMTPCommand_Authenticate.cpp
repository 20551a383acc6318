// AUTH: logs a client in with LOGIN, PLAIN, CRAM-MD5, CRAM-SHA1 or NTLM. Lines of the
// exchange and the passwords never reach the log; a failed login waits before its reply.
#include "common/Encoding.h"
#include "common/MailHlpr.h"
#include "common/Ntlm.h"
#include "common/Users.h"
#include "dranmoor/SMTPCommands.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CLogger.h"

namespace {

// A name with control bytes is no account name, and must not reach a header or a log.
bool IsPrintableName(const KVL::CString& name) {
    for (unsigned i = 0, n = name.GetLength(); i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

void CSMTPCommand_Authenticate::Execute() {
    if (!CheckAllowed()) return;
    if (m_strMechanism.CompareNoCase("LOGIN") == 0) Login();
    else if (m_strMechanism.CompareNoCase("PLAIN") == 0) Plain();
    else if (m_strMechanism.CompareNoCase("CRAM-MD5") == 0) Cram(CramMechanism::md5);
    else if (m_strMechanism.CompareNoCase("CRAM-SHA1") == 0) Cram(CramMechanism::sha1);
    else Ntlm();
}

bool CSMTPCommand_Authenticate::CheckAllowed() {
    CSMTPSession& s = *m_pSession;
    const CSMTPSessionSettings& settings = s.GetSettings();
    if (!s.m_bExtended || (settings.bAuthRequireSecurity && !s.IsSecured())) {
        s.Reply("502 5.5.5 command AUTH not available\r\n");
        s.CountHardError();
        return false;
    }
    if (s.m_bAuthenticated) {
        s.Reply("503 5.5.1 subsequent AUTH commands not possible\r\n");
        s.CountHardError();
        return false;
    }
    // The challenge logins need the stored password, which an external check never gives.
    static const char* const kMechanisms[] = {"LOGIN", "PLAIN", "CRAM-MD5", "CRAM-SHA1", "NTLM"};
    for (unsigned i = 0; i < sizeof kMechanisms / sizeof kMechanisms[0]; ++i) {
        if (m_strMechanism.CompareNoCase(kMechanisms[i]) != 0) continue;
        if (i < 2 || !settings.bAuthExternal) return true;
        break;
    }
    s.Reply("504 5.7.4 authentication mechanism not supported\r\n");
    s.CountHardError();
    return false;
}

CSMTPCommand_Authenticate::EStep CSMTPCommand_Authenticate::Challenge(const char* text) {
    CSMTPSession& s = *m_pSession;
    if (text == nullptr || *text == 0) s.Reply("334\r\n");
    else s.ReplyFormat("334 %s\r\n", text);
    if (!s.ReceiveLine(m_strInitialResponse, true)) {
        // Connection lost or line too long: the session ends without a reply.
        s.EndSession();
        return EStep::lost;
    }
    if (m_strInitialResponse == "*") {
        s.Reply("501 5.7.0 authentication failed, cancelled by client\r\n");
        s.CountHardError();
        return EStep::replied;
    }
    return EStep::proceed;
}

CSMTPCommand_Authenticate::EStep CSMTPCommand_Authenticate::FirstResponse() {
    if (!m_strInitialResponse.IsEmpty()) return EStep::proceed;
    return Challenge(nullptr);
}

void CSMTPCommand_Authenticate::Login() {
    if (m_strInitialResponse.IsEmpty() && Challenge(Base64Encode("Username:")) != EStep::proceed) return;
    m_strUser = Base64Decode(m_strInitialResponse);
    if (Challenge(Base64Encode("Password:")) != EStep::proceed) return;
    m_strPassword = Base64Decode(m_strInitialResponse);
    VerifyPassword();
}

void CSMTPCommand_Authenticate::Plain() {
    if (FirstResponse() != EStep::proceed) return;
    CSMTPSession& s = *m_pSession;
    PlainCredentials credentials;
    if (!ParsePlainLine(m_strInitialResponse, credentials)) {
        s.Reply("501 5.5.4 authentication failed, bad PLAIN message format\r\n");
        s.CountHardError();
        return;
    }
    m_strUser = credentials.authcid;
    m_strPassword = credentials.password;
    if (!IsOwnAuthorization(credentials)) {
        // Acting for another account is not offered: a login fails rather than being
        // taken for the account it names.
        KVL::GetLogger().Error("authentication failed, authorization identity <%s> not allowed for account <%s>",
                               credentials.authzid.GetBuffer(), m_strUser.GetBuffer());
        Finish(SaslResult::badMessage, m_strUser);
        return;
    }
    VerifyPassword();
}

void CSMTPCommand_Authenticate::VerifyPassword() {
    CSMTPSession& s = *m_pSession;
    if (s.GetDebugLogging() >= 2) KVL::GetLogger().Log(7, "Username: %s", KVL::EscapeLogText(m_strUser).GetBuffer());
    if (m_strUser.IsEmpty() || !IsPrintableName(m_strUser)) {
        Finish(SaslResult::unknownAccount, m_strUser);
        return;
    }
    if (s.GetSettings().bAuthExternal) {
        // The site's script alone decides; the name stays as the client gave it.
        Finish(ExternalAuthenticate(m_strUser, m_strPassword, kExternalAuthTimeLimit, &s.GetProgramStop()), m_strUser);
        return;
    }
    KVL::CString account = m_strUser;
    NormalizeUserName(account);
    KVL::CString stored;
    errno = 0;
    if (!GetUsers().GetPassword(account, stored)) {
        Finish(PasswordLookupFailure(errno), account);
        return;
    }
    Finish(PasswordMatches(stored, m_strPassword) ? SaslResult::accepted : SaslResult::wrongPassword, account);
}

void CSMTPCommand_Authenticate::Cram(CramMechanism mechanism) {
    CSMTPSession& s = *m_pSession;
    CCramServerExchange exchange(mechanism);
    KVL::CString challenge = exchange.Begin(s.GetServerName());
    if (Challenge(challenge) != EStep::proceed) return;
    KVL::CString account;
    SaslResult result = exchange.Check(m_strInitialResponse, GetUsers(), account);
    if (!IsPrintableName(account)) result = SaslResult::unknownAccount;
    Finish(result, account);
}

void CSMTPCommand_Authenticate::Ntlm() {
    if (FirstResponse() != EStep::proceed) return;
    CSMTPSession& s = *m_pSession;
    CNtlmServerExchange exchange;
    KVL::CString challenge;
    if (!exchange.Negotiate(m_strInitialResponse, challenge)) {
        s.Reply("501 5.7.0 authentication failed, bad NTLM message format\r\n");
        s.CountHardError();
        return;
    }
    if (Challenge(challenge) != EStep::proceed) return;
    KVL::CString account;
    SaslResult result = exchange.Authenticate(m_strInitialResponse, GetUsers(), account);
    if (result == SaslResult::badMessage) {
        s.Reply("501 5.5.4 authentication failed, bad NTLM message format\r\n");
        s.CountHardError();
        return;
    }
    if (!IsPrintableName(account)) result = SaslResult::unknownAccount;
    Finish(result, account);
}

void CSMTPCommand_Authenticate::Finish(SaslResult result, const KVL::CString& account) {
    CSMTPSession& s = *m_pSession;
    // The name as the client sent it: "tim\0x" must not read as tim in the log.
    KVL::CString name = KVL::EscapeLogText(account);
    if (result == SaslResult::accepted) {
        s.Reply("235 2.7.0 authentication successful\r\n");
        s.m_bAuthenticated = true;
        s.m_bQuarantine = false;
        s.m_strAuthUser = account;
        return;
    }
    if (result == SaslResult::unavailable) {
        // The password could not be read or judged (logged): no fault of the client's (RFC 4954).
        KVL::GetLogger().Error("account <%s> cannot be opened now", name.GetBuffer());
        s.Reply("454 4.7.0 temporary authentication failure\r\n");
        return;
    }
    if (result == SaslResult::unknownAccount)
        KVL::GetLogger().Error("authentication failed, username for account <%s> incorrect", name.GetBuffer());
    else if (result == SaslResult::wrongPassword)
        KVL::GetLogger().Error("authentication failed, password for account <%s> incorrect", name.GetBuffer());
    // Unknown accounts and wrong passwords look alike to the client, and every failure
    // costs the same wait and one permanent error toward the session's limits.
    s.WaitAfterLastLine(m_nErrorDelay);
    s.Reply("535 5.7.8 authentication failed, username or password incorrect\r\n");
    s.CountHardError();
}
