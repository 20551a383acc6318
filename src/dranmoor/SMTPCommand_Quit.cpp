// QUIT: says goodbye and ends the session.
#include "dranmoor/SMTPCommands.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"

void CSMTPCommand_Quit::Execute() {
    CSMTPSession& s = *m_pSession;
    s.Reply("221 2.0.0 goodbye\r\n");
    KVL::GetLogger().Info("connection from %s [%s]:%d terminated", s.GetClientHostName().GetBuffer(),
                          s.GetClientAddress().GetBuffer(), s.GetClientPort());
    KVL::CConfigFile& config = KVL::GetConfig();
    // Recorded only when both "Greylisting" and "Greylisting.Strict" are nonzero and the session
    // is a greylist candidate; otherwise QUIT records nothing.
    if (config.GetInt("Greylisting", 0) && config.GetInt("Greylisting.Strict", 0) && s.IsGreylistCandidate())
        s.RecordGreylist();
    // EndSession comes last, after the 221 reply, the log line and any greylist record.
    s.EndSession();
}
