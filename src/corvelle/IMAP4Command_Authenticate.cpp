// AUTHENTICATE: the SASL logins PLAIN, LOGIN and CRAM-MD5 that Auth.Methods offers, with an
// initial response where the client sends one (SASL-IR, RFC 4959); "*" cancels any of them.
#include "common/Encoding.h"
#include "common/MailHlpr.h"
#include "common/Sasl.h"
#include "common/Users.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4Service.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"

// Execute checks the argument count, accepts a mechanism only when it is listed in kMechanisms and
// the service offers it, and then dispatches to Plain, Login or CramMD5. Challenge sends one
// continuation line and reads one answer; it returns false once it has replied or ended the
// session. PLAIN and LOGIN fill m_strUser and m_strPassword and hand them to AcquireAccount.
// CRAM-MD5 checks the client's digest through the exchange object, then opens the account with the
// stored password. Every rejected login waits in WaitAfterFailedLogin before its NO reply.
void CIMAP4Command_Authenticate::Execute() {
    std::string mechanism, initial;
    // The command takes one or two arguments, the mechanism name and an optional initial response,
    // and each must be a string; anything else gets BAD.
    if (ArgCount() < 1 || ArgCount() > 2 || !GetString(0, mechanism) || (ArgCount() == 2 && !GetString(1, initial))) {
        BadArguments();
        return;
    }
    CIMAP4Service& service = m_session.GetIMAP4Service();
    KVL::CString name(mechanism.c_str());
    // Only what CAPABILITY announces is accepted.
    bool offered = false;
    // The name is matched case-insensitively, so "plain" is accepted when "PLAIN" is both listed
    // and offered.
    for (const char* known : CIMAP4Service::kMechanisms)
        if (name.CompareNoCase(known) == 0 && service.IsAuthMethodOffered(known)) offered = true;
    if (!offered) {
        Reply("NO authentication mechanism not supported");
        return;
    }
    // "=" stands for an empty initial response.
    KVL::CString response(initial == "=" ? "" : initial.c_str());
    // hasInitial depends on the argument count, not on response, so "=" gives an initial response
    // that is present but empty, and no challenge is sent.
    bool hasInitial = ArgCount() == 2;
    if (name.CompareNoCase("PLAIN") == 0) {
        // A false return means Challenge has already answered the client or closed the session, so
        // nothing more may be sent.
        if (!hasInitial && !Challenge("", response)) return;
        Plain(response);
    } else if (name.CompareNoCase("LOGIN") == 0) {
        // When the initial response already carries the user name, the "Username:" prompt is
        // skipped.
        if (!hasInitial && !Challenge(Base64Encode("Username:"), response)) return;
        Login(response);
    } else {
        if (hasInitial) {
            // CRAM-MD5 begins with the server's challenge.
            BadArguments();
            return;
        }
        CramMD5();
    }
}

bool CIMAP4Command_Authenticate::Challenge(const char* challenge, KVL::CString& answer) {
    // "+" and a blank even before an empty challenge (RFC 3501, continue-req).
    m_session.ReplyFormat("+ %s\r\n", challenge);
    // A closed connection ends the session and sends no tagged reply.
    switch (m_session.ReadLine(answer, false)) {
    case CIMAP4Session::ELine::Closed:
        m_session.End();
        return false;
    case CIMAP4Session::ELine::Literal:
        Reply("BAD authentication failed, literal in response");
        return false;
    case CIMAP4Session::ELine::Ok:
        break;
    }
    // The cancel check runs on the raw line, before any base64 decoding.
    if (answer.Compare("*") == 0) {
        Reply("BAD authentication failed, cancelled by client");
        return false;
    }
    return true;
}

void CIMAP4Command_Authenticate::Plain(const KVL::CString& initial) {
    PlainCredentials credentials;
    // The authcid is taken even when parsing fails, so the failure log names whatever user came
    // through.
    bool parsed = ParsePlainLine(initial, credentials);
    m_strUser = credentials.authcid;
    NormalizeUserName(m_strUser);
    if (m_session.GetDebugLogging() >= 2)
        KVL::GetLogger().Log(7, "Username: %s", KVL::EscapeLogText(m_strUser).GetBuffer());
    // A login acts for its own account only; anything else fails like a wrong password.
    if (!parsed || !IsOwnAuthorization(credentials)) {
        m_strPassword.Empty();
        // "?" keeps the logged account name from being empty.
        if (m_strUser.IsEmpty()) m_strUser = "?";
        KVL::GetLogger().Error("authentication failed, password for account <%s> incorrect",
                               KVL::EscapeLogText(m_strUser).GetBuffer());
        m_session.WaitAfterFailedLogin();
        Reply("NO authentication failed, username or password incorrect");
        return;
    }
    m_strPassword = credentials.password;
    AcquireAccount();
}

void CIMAP4Command_Authenticate::Login(const KVL::CString& initial) {
    // The user comes either from the initial response or from the answer to the "Username:"
    // prompt; the password is asked for next.
    m_strUser = Base64Decode(initial);
    NormalizeUserName(m_strUser);
    KVL::CString line;
    if (!Challenge(Base64Encode("Password:"), line)) return;
    m_strPassword = Base64Decode(line);
    if (m_session.GetDebugLogging() >= 2)
        KVL::GetLogger().Log(7, "Username: %s", KVL::EscapeLogText(m_strUser).GetBuffer());
    AcquireAccount();
}

void CIMAP4Command_Authenticate::CramMD5() {
    CCramServerExchange exchange(CramMechanism::md5);
    KVL::CString answer;
    if (!Challenge(exchange.Begin(m_session.GetLocalHostName()), answer)) return;
    KVL::CString user;
    SaslResult result = exchange.Check(answer, GetUsers(), user);
    // errno is saved straight after Check, before logging can change it, so that
    // ServerFailureReply reports the error from the account lookup.
    int err = errno;
    m_strUser = user;
    if (result == SaslResult::unavailable) {
        KVL::GetLogger().Error("account <%s> cannot be opened now", KVL::EscapeLogText(user).GetBuffer());
        Reply(ServerFailureReply(GetName(), err).c_str());
        return;
    }
    if (result != SaslResult::accepted) {
        KVL::CString name = KVL::EscapeLogText(user);
        // An unknown account and a wrong digest differ only in the log; the client gets the same
        // NO.
        if (result == SaslResult::unknownAccount)
            KVL::GetLogger().Error("authentication failed, username for account <%s> incorrect", name.GetBuffer());
        else
            KVL::GetLogger().Error("authentication failed, password for account <%s> incorrect", name.GetBuffer());
        m_session.WaitAfterFailedLogin();
        Reply("NO authentication failed, username or password incorrect");
        return;
    }
    LoginWithStoredPassword(user);
}

void CIMAP4Command_Authenticate::LoginWithStoredPassword(const KVL::CString& user) {
    KVL::CString password;
    m_strUser = user;
    // The digest matched the stored password: the account is opened with it.
    if (!GetUsers().GetPassword(user, password)) password.Empty();
    m_strPassword = password;
    AcquireAccount();
}
