// APOP: login by the MD5 digest of the greeting's time stamp and the password.
#include "common/Digest.h"
#include "common/MailHlpr.h"
#include "common/Sasl.h"
#include "common/Users.h"
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Session.h"

// Checks the digest against the MD5 hex of the session's time stamp followed by the stored
// password, and only on a match opens the account with that password; each failure is reported
// through FinishLogin.
void CPOP3Command_APOP::Execute() {
    KVL::CString user = m_args.GetText(0);
    KVL::CString digest = m_args.GetText(1);
    NormalizeUserName(user);
    KVL::CString password;
    if (user.IsEmpty()) {
        FinishLogin(CAccount::unknownAccount, user);
        return;
    }
    // Cleared so PasswordFailure reads only an error set by this lookup.
    errno = 0;
    if (!GetUsers().GetPassword(user, password)) {
        FinishLogin(CAccount::PasswordFailure(errno), user);
        return;
    }
    KVL::CString expected = Md5Hex(m_session.GetTimestamp() + password);
    // A digest that does not match ends as a wrong password; a missing second argument reads as an
    // empty digest.
    if (!SecretsEqual(expected.GetBuffer(), expected.GetLength(), digest.GetBuffer(), digest.GetLength())) {
        FinishLogin(CAccount::wrongPassword, user);
        return;
    }
    FinishLogin(m_session.GetAccount().Open(user, password, m_session.GetPeerAddressObject()), user);
}
