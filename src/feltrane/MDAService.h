// The delivery service: start-up from feltrane.cfg, the reload loop over the list files,
// the hourly outgoing-folder hook, stop, and the restart on SIGHUP (control code 129).
#pragma once
#include <chrono>
#include <vector>

#include "AgentClock.h"
#include "AnswerQueue.h"
#include "FolderClaims.h"
#include "LocalAgent.h"
#include "RemoteAgent.h"
#include "SMTPDeliveryThread.h"
#include "common/CommonService.h"
#include "kvl/CStorableStringHash.h"
#include "kvl/CTime.h"

class CMDAService : public CCommonService {
public:
    CMDAService();
    ~CMDAService() override;

    int Run() override;
    bool OnInit() override;
    void OnStop() override;
    void OnControl(KVL::DWORD code) override;
    void AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const override;
    // A stop waits for the answers to mails sent, as long as the longest TimeOut.
    int GetStopTimeout() const override;

    bool StartLocalAgent();
    bool StopLocalAgent(KVL::DWORD state);
    bool StartRemoteAgent();
    // keepOrder: the agent, once ended, is kept to hand its order on to the next one.
    bool StopRemoteAgent(KVL::DWORD state, bool keepOrder = false);
    bool StartDeliveryThreads();
    bool StopDeliveryThreads(KVL::DWORD state);

protected:
    CServiceVersion GetVersion() const override;
    // The delivery agent's usage text names its executable as it always has.

private:
    // Steps shared by start-up and restart; strict: a failure ends the start-up.
    bool CheckDirectories(bool strict);
    // Claims the folders the agents will empty under the configuration in place (see
    // CFolderClaims::Prepare); false (logged) when another agent serves one of them.
    bool ClaimFolders();
    bool LoadLists(bool strict);
    // The local agent and, while AutoTransport is on, the remote agent with its delivery
    // threads; false (logged) at the first that cannot start, the ones before it running.
    bool StartAgents();
    // Stops whichever agents and threads run (all, or what a failed start-up left); state
    // (when not 0) is reported to the service manager meanwhile.
    // keepOrder: a reload; the remote agent hands its order on to the next one (see
    // CRemoteAgent::TakeOrderFrom) unless a delivery thread had to be terminated.
    void StopAgents(KVL::DWORD state, bool keepOrder = false);
    void DropRetiredAgent();
    // The reports and replies that waited over the last stop (or a reload), handed to their
    // queues; then the threads that try them again.
    void FindWaitingAnswers();
    bool StartAnswerThreads();
    void StopAnswerThreads(KVL::DWORD state);
    // The end of the grace a stop gives its workers, counted from when StopAgents asked
    // them (from now when none did).
    std::chrono::steady_clock::time_point StopGraceEnd();
    void ReloadChangedLists(bool usersChanged);
    void ReportPending();
    void RunHourlyJob(const KVL::CTime& start, bool& due);

    CLocalAgent* m_pLocalAgent;
    CRemoteAgent* m_pRemoteAgent = nullptr;
    std::vector<CSMTPDeliveryThread*> m_ppDeliveryThreads;
    CAnswerThread* m_pReportThread = nullptr;
    std::vector<CAnswerThread*> m_ppReplyThreads;
    KVL::CString m_strConfigFolder;
    CFolderClaims m_claims;
    // Kept here, not in the remote agent: a reload starts a new agent, and mail for the
    // destinations that took mail lately must not wait behind first tries meanwhile.
    CKnownDestinations m_knownDestinations;
    // Where they are kept over a stop and start ($MAILCONFIGDIR/knowndestinations).
    CKnownDestinationsFile m_knownFile;
    // The remote agent a reload stopped, until the next one has taken its order.
    CRemoteAgent* m_pRetiredAgent = nullptr;
    // How long each outgoing and each deferred queued mail has waited: kept here, so that a
    // reload does not start the ages anew.
    CAgentClock m_agentClock;  // before the ages that use it
    CMailAges m_mailAges;
    CMailAges m_queueAges;
    // Mail files served whose removal failed, over a reload and a stop and start
    // ($MAILCONFIGDIR/servedfiles).
    CServedFiles m_servedFiles;
    bool m_bStarting = false;
    // When StopAgents asked the workers to stop (none: not asked).
    std::chrono::steady_clock::time_point m_timeStopAsked{};
    KVL::CFailureEpisode m_turnFailures{"the lists' reload"};
};
