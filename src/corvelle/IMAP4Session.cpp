// The IMAP4 session's frame: its command loop comes with the protocol's commands.
#include "corvelle/IMAP4Session.h"

void CIMAP4Session::RunSession() {}

void CIMAP4Session::Shutdown() {
    try {
        SendReply("* BYE service is shut down\r\n");
    } catch (const KVL::CException&) {
    }
    CConnectionThread::Shutdown();
}
