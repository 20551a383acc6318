// The POP3 session's frame: its command loop comes with the protocol's commands.
#include "gusterly/POP3Session.h"

void CPOP3Session::RunSession() {}

void CPOP3Session::Shutdown() {
    try {
        SendReply("-ERR service is shut down\r\n");
    } catch (const KVL::CException&) {
    }
    CConnectionThread::Shutdown();
}
