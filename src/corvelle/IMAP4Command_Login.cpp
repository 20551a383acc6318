// LOGIN, and the login step that every AUTHENTICATE mechanism ends in.
#include <cerrno>

#include "common/MailHlpr.h"
#include "common/Users.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"

CIMAP4Command_Login::CIMAP4Command_Login(CIMAP4Session& session, const std::string& tag,
                                         const std::vector<CIMAP4Token>& args)
    : CIMAP4Command(session, tag, args) {}

// Copies both strings into members, normalizes the user name, then hands off to AcquireAccount,
// which does the lookup and sends every reply.
void CIMAP4Command_Login::Execute() {
    std::string user, password;
    if (ArgCount() != 2 || !GetString(0, user) || !GetString(1, password)) {
        BadArguments();
        return;
    }
    m_strUser = KVL::CString(user.data(), static_cast<unsigned>(user.size()));
    m_strPassword = KVL::CString(password.data(), static_cast<unsigned>(password.size()));
    NormalizeUserName(m_strUser);
    AcquireAccount();
}

void CIMAP4Command_Login::AcquireAccount() {
    KVL::CLogger& log = KVL::GetLogger();
    // The name is logged escaped: it came from the client.
    KVL::CString name = KVL::EscapeLogText(m_strUser);
    // Preset so that an empty user name, which skips Acquire, is reported like an unknown account.
    int error = CAccount::unknownAccount;
    CIMAP4Account* account = m_strUser.IsEmpty()
                                 ? nullptr
                                 : CIMAP4Account::Acquire(m_strUser, m_strPassword, m_session.GetPeerAddressObject(),
                                                          error);
    // Saved straight after Acquire, because emptying the password and logging can overwrite errno.
    int err = errno;
    // Cleared on success and on every failure alike, so the password does not outlive the attempt
    // in this command.
    m_strPassword.Empty();
    if (account != nullptr) {
        m_session.SetLoggedIn(account);
        log.Notice("account <%s> locked", name.GetBuffer());
        Reply("OK account locked");
        return;
    }
    switch (error) {
    case CAccount::unknownAccount:
    case CAccount::wrongPassword:
        // The log tells which of the two was wrong, but the client gets the same reply for both.
        if (error == CAccount::unknownAccount)
            log.Error("authentication failed, username for account <%s> incorrect", name.GetBuffer());
        else
            log.Error("authentication failed, password for account <%s> incorrect", name.GetBuffer());
        // Called before the NO reply is sent, and only for these two credential failures.
        m_session.WaitAfterFailedLogin();
        Reply("NO authentication failed, username or password incorrect");
        return;
    case CAccount::loadFailed:
    case CAccount::unavailable:
        // The account's files could not be read or made (the reason is logged before):
        // neither the client's credentials nor another session are to blame.
        log.Error("account <%s> cannot be opened now", name.GetBuffer());
        // An errno that IsServerFailure does not accept is replaced by EIO, so this case always
        // answers with a server failure reply.
        Reply(ServerFailureReply(GetName(), IsServerFailure(err) ? err : EIO).c_str());
        return;
    case CAccount::serviceDisabled:
        log.Error("account <%s> not allowed to access this service", name.GetBuffer());
        Reply("NO access not allowed");
        return;
    // Any other error code gets a generic NO without detail.
    default:
        log.Error("failure during login to account <%s>", name.GetBuffer());
        Reply("NO login failure");
        return;
    }
}
