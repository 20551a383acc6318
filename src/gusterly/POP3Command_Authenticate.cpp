// AUTH: the SASL logins over POP3 ("+ " challenges, "+OK"/"-ERR" results); every login
// ends in CPOP3Account::Open, so a successful one also locks and lists the maildrop.
#include "common/Encoding.h"
#include "common/MailHlpr.h"
#include "common/Ntlm.h"
#include "common/Sasl.h"
#include "common/Users.h"
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Service.h"
#include "gusterly/POP3Session.h"
#include "kvl/CLogger.h"

namespace {

// Sent for an NTLM message that cannot be parsed, at either step; it replies directly instead of
// going through FinishLogin.
const char* const kBadNtlm = "-ERR authentication failed, bad NTLM message format\r\n";

// Turns a failed SASL check into the result FinishLogin takes: unavailable and unknownAccount keep
// their meaning, and every other result, badMessage included, counts as a wrong password.
int LoginResultOf(SaslResult result) {
    if (result == SaslResult::unavailable) return CAccount::unavailable;
    return result == SaslResult::unknownAccount ? CAccount::unknownAccount : CAccount::wrongPassword;
}

}  // namespace

// No argument lists the offered mechanisms; a named one is matched case-insensitively, so "auth
// cram-md5" runs Cram(false).
void CPOP3Command_Authenticate::Execute() {
    KVL::CString mechanism = m_args.GetText(0);
    if (mechanism.IsEmpty()) {
        ListMechanisms();
        return;
    }
    // A named mechanism runs whether or not Auth.Methods offers it.
    if (mechanism.CompareNoCase("CRAM-MD5") == 0) Cram(false);
    else if (mechanism.CompareNoCase("CRAM-SHA1") == 0) Cram(true);
    else if (mechanism.CompareNoCase("LOGIN") == 0) Login();
    else if (mechanism.CompareNoCase("PLAIN") == 0) Plain();
    else if (mechanism.CompareNoCase("NTLM") == 0) Ntlm();
    else m_session.Reply("-ERR authentication mechanism not supported\r\n");
}

// Builds one reply in a single buffer: each offered mechanism on its own line, in kMechanisms
// order, ended by the dot line.
void CPOP3Command_Authenticate::ListMechanisms() {
    CPOP3Service& service = m_session.GetPOP3Service();
    KVL::CString reply("+OK supported mechanisms list follows\r\n");
    for (const char* mechanism : CPOP3Service::kMechanisms) {
        if (!service.IsAuthMethodOffered(mechanism)) continue;
        reply += mechanism;
        reply += "\r\n";
    }
    reply += ".\r\n";
    m_session.Reply(reply);
}

// A closed connection ends the session without a reply; a lone "*" cancels with an -ERR; any other
// line, empty included, comes back undecoded for the caller.
bool CPOP3Command_Authenticate::Challenge(const char* challenge, KVL::CString& answer) {
    m_session.ReplyFormat("+ %s\r\n", challenge);
    if (!m_session.ReadLine(answer)) {
        m_session.End();
        return false;
    }
    if (answer.Compare("*") == 0) {
        m_session.Reply("-ERR authentication failed, cancelled by client\r\n");
        return false;
    }
    return true;
}

// Used after CRAM and NTLM, whose exchanges check the secret themselves; the stored password is
// fetched again because Open takes a password, as for PASS.
void CPOP3Command_Authenticate::LoginWithStoredPassword(const KVL::CString& user) {
    KVL::CString password;
    // Cleared so PasswordFailure reads only an error from this lookup.
    errno = 0;
    if (!GetUsers().GetPassword(user, password)) {
        FinishLogin(CAccount::PasswordFailure(errno), user);
        return;
    }
    FinishLogin(m_session.GetAccount().Open(user, password, m_session.GetPeerAddressObject()), user);
}

void CPOP3Command_Authenticate::Cram(bool sha1) {
    CCramServerExchange exchange(sha1 ? CramMechanism::sha1 : CramMechanism::md5);
    KVL::CString answer;
    // The challenge is built from the local host name; on false the client has already been
    // answered or the session ended.
    if (!Challenge(exchange.Begin(m_session.GetLocalHostName()), answer)) return;
    KVL::CString user;
    SaslResult result = exchange.Check(answer, GetUsers(), user);
    if (result != SaslResult::accepted) {
        FinishLogin(LoginResultOf(result), user);
        return;
    }
    LoginWithStoredPassword(user);
}

void CPOP3Command_Authenticate::Login() {
    KVL::CString line = m_args.GetText(1);
    // An initial response on the AUTH line is taken as the Base64 user name and skips the
    // Username: prompt; the password is always asked for.
    if (line.IsEmpty() && !Challenge(Base64Encode("Username:"), line)) return;
    KVL::CString user = Base64Decode(line);
    if (!Challenge(Base64Encode("Password:"), line)) return;
    KVL::CString password = Base64Decode(line);
    NormalizeUserName(user);
    if (m_session.GetDebugLogging() >= 2) KVL::GetLogger().Log(7, "Username: %s", KVL::EscapeLogText(user).GetBuffer());
    FinishLogin(m_session.GetAccount().Open(user, password, m_session.GetPeerAddressObject()), user);
}

void CPOP3Command_Authenticate::Plain() {
    KVL::CString line = m_args.GetText(1);
    // With no initial response the client is prompted by an empty challenge, a bare "+ " line.
    if (line.IsEmpty() && !Challenge("", line)) return;
    PlainCredentials credentials;
    bool parsed = ParsePlainLine(line, credentials);
    KVL::CString user = credentials.authcid;
    NormalizeUserName(user);
    if (m_session.GetDebugLogging() >= 2) KVL::GetLogger().Log(7, "Username: %s", KVL::EscapeLogText(user).GetBuffer());
    // A line that does not parse fails as an unknown account, after the debug log line above.
    if (!parsed) {
        FinishLogin(CAccount::unknownAccount, user);
        return;
    }
    // A login acts for its own account only.
    if (!IsOwnAuthorization(credentials)) {
        FinishLogin(CAccount::wrongPassword, user);
        return;
    }
    FinishLogin(m_session.GetAccount().Open(user, credentials.password, m_session.GetPeerAddressObject()), user);
}

void CPOP3Command_Authenticate::Ntlm() {
    KVL::CString line = m_args.GetText(1);
    if (line.IsEmpty() && !Challenge("", line)) return;
    CNtlmServerExchange exchange;
    KVL::CString challenge;
    // Two rounds: the client's first message yields the challenge sent back, and the answer to it
    // is checked against the user database.
    if (!exchange.Negotiate(line, challenge)) {
        m_session.Reply(kBadNtlm);
        return;
    }
    if (!Challenge(challenge, line)) return;
    KVL::CString user;
    SaslResult result = exchange.Authenticate(line, GetUsers(), user);
    // A malformed final message gets the format reply, not a failed login.
    if (result == SaslResult::badMessage) {
        m_session.Reply(kBadNtlm);
        return;
    }
    if (result != SaslResult::accepted) {
        FinishLogin(LoginResultOf(result), user);
        return;
    }
    LoginWithStoredPassword(user);
}
