// The syslog receiver's service: UDP sockets on the configured addresses, and a receive
// loop that files every datagram from an allowed sender as one line of a log file chosen
// by its facility and severity.
#pragma once
#include <memory>
#include <sys/socket.h>

#include "common/AccessList.h"
#include "common/CommonService.h"
#include "kvl/CSocket.h"
#include "kvl/ISyncObject.h"

class CSyslogService : public CCommonService {
public:
    // Bytes of a datagram that are filed; the rest of a longer one is cut.
    static constexpr int kDatagramSize = 512;

    CSyslogService();
    ~CSyslogService() override;

    bool OnInit() override;
    int Run() override;
    void OnStop() override;
    // 129 reloads the configuration, the sockets and the access list.
    void OnControl(KVL::DWORD code) override;

    // One socket per Interface and Interface6 item; false (after the log lines) when one
    // could not be set up in ten attempts.
    bool CreateSockets();
    void CloseSockets();

protected:
    CServiceVersion GetVersion() const override { return {5, 0, 6003, 1, ""}; }

private:
    // AllowAccess, WithMilliseconds and IdlePause from the configuration.
    void ReadSettings();
    // One pass over the sockets: at most one datagram from each.
    void RunPass();
    // Receives one datagram from a readable socket and files it; true when it counts as
    // an error of the pass.
    bool ReceiveDatagram(KVL::CSocket& socket);
    bool FileDatagram(const sockaddr* sender, const char* data, int length, int fullLength);
    // Sleeps, but wakes at once when a stop begins.
    void Pause(int milliseconds);

    int m_nSockets = 0;
    std::unique_ptr<KVL::CSocket[]> m_aSockets;
    KVL::CCriticalSection m_lock;  // a pass, the socket set-up and a reload exclude each other
    CAccessList m_aclAllowAccess;
    int m_bWithMilliseconds = 0;
    int m_nIdlePause = 1000;
};
