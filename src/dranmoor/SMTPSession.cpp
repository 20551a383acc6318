// The SMTP session's frame: its command loop comes with the protocol's commands.
#include "dranmoor/SMTPSession.h"

void CSMTPSession::RunSession() {}

void CSMTPSession::Shutdown() {
    try {
        SendReply("421 4.3.2 service is shut down\r\n");
    } catch (const KVL::CException&) {
    }
    CConnectionThread::Shutdown();
}
