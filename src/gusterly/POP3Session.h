// A POP3 session: one thread per client connection.
#pragma once
#include "common/ConnectionThread.h"

class CPOP3Session : public CConnectionThread {
public:
    CPOP3Session(CServerSocket* socket, CServerService* service) : CConnectionThread(socket, service) {}
    void Shutdown() override;

protected:
    void RunSession() override;
};
