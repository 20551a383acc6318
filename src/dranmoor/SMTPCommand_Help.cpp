// HELP: the commands that make sense in the session's current state.
#include "dranmoor/SMTPCommands.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"

// Builds the 214 help reply from a CHelpView, listing the commands of the current state before
// those that are always available; Execute fills the view from the session.
KVL::CString BuildHelpReply(const CHelpView& view) {
    KVL::CString reply("214-you may now use one of the following commands:\r\n214-");
    switch (view.nState) {
        case 0: reply += "EHLO HELO "; break;
        case 1:
            if (view.bOfferAuth) reply += "AUTH ";
            reply += "MAIL ";
            break;
        case 2: reply += "DATA RCPT "; break;
        default: break;
    }
    reply += "HELP NOOP QUIT RSET";
    if (view.bVerify) reply += " VRFY";
    reply += "\r\n214 end of help\r\n";
    return reply;
}

void CSMTPCommand_Help::Execute() {
    CSMTPSession& s = *m_pSession;
    CHelpView view;
    view.nState = static_cast<int>(s.m_nState);
    // AUTH is listed only after EHLO and before authentication, and not in clear where security is
    // required.
    view.bOfferAuth = s.m_bExtended && !s.m_bAuthenticated && (!s.GetSettings().bAuthRequireSecurity || s.IsSecured());
    view.bVerify = KVL::GetConfig().GetInt("Vrfy.Enable", "EnableVerify", 1) != 0;
    s.Reply(BuildHelpReply(view));
}
