// A IMAP4 session: one thread per client connection.
#pragma once
#include "common/ConnectionThread.h"

class CIMAP4Session : public CConnectionThread {
public:
    CIMAP4Session(CServerSocket* socket, CServerService* service) : CConnectionThread(socket, service) {}
    void Shutdown() override;

protected:
    void RunSession() override;
};
