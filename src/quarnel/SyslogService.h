// The syslog receiver's service: UDP sockets on the configured addresses, and a receive
// loop that files every datagram from an allowed sender as one line of a log file chosen
// by its facility and severity.
#pragma once
#include <memory>
#include <sys/socket.h>
#include <vector>

#include "common/AccessList.h"
#include "common/CommonService.h"
#include "common/ServerService.h"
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
    // 129 reloads the configuration, the sockets and the access list; a configuration
    // with faulty numbers, or a socket that cannot be set up, changes nothing.
    void OnControl(KVL::DWORD code) override;

    // One socket per Interface and Interface6 item. A socket whose address is still wanted
    // stays open, so no datagram is lost there; the others are bound before an old one is
    // closed. False (after the log lines) when one could not be set up in ten attempts:
    // then only what was bound now is closed and the running sockets stay.
    bool CreateSockets();
    void CloseSockets();

protected:
    CServiceVersion GetVersion() const override { return {5, 0, 6003, 1, ""}; }
    void AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const override;

private:
    // AllowAccess, WithMilliseconds and IdlePause from the configuration.
    void ReadSettings();
    // One pass over the sockets: waits at most IdlePause for one to become readable, then
    // takes what waits in each, up to a bound.
    void RunPass();
    // Receives one datagram from a readable socket and files it; true when it counts as
    // an error of the pass. empty: there was none.
    bool ReceiveDatagram(KVL::CSocket& socket, bool& empty);
    bool FileDatagram(const sockaddr* sender, const char* data, int length, int fullLength);
    // A datagram socket bound for entry; null (after the log lines) when it cannot be.
    struct SReceiver {
        CListenerEntry entry;
        KVL::CSocket socket;
    };
    std::unique_ptr<SReceiver> OpenReceiver(const CListenerEntry& entry);
    // Sleeps, but wakes at once when a stop begins.
    void Pause(int milliseconds);
    // on: ends the wait of a pass at once, and of every pass until Wake(false) (a stop or
    // a reload wants the lock).
    void Wake(bool on);

    std::vector<std::unique_ptr<SReceiver>> m_sockets;
    KVL::CCriticalSection m_lock;  // a pass, the socket set-up and a reload exclude each other
    CAccessList m_aclAllowAccess;
    int m_bWithMilliseconds = 0;
    int m_nIdlePause = 1000;
    int m_wake;  // eventfd that ends a pass's wait
};
