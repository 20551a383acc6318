// An SMTP session: one thread per client connection.
#pragma once
#include "common/ConnectionThread.h"

class CSMTPSession : public CConnectionThread {
public:
    CSMTPSession(CServerSocket* socket, CServerService* service) : CConnectionThread(socket, service) {}
    void Shutdown() override;

protected:
    void RunSession() override;
};
