// The remote agent: watches the outgoing folder, keeps the work lists the delivery threads
// take mail files from (new mail before retries; among new mail, mail for destinations that
// took mail lately before first tries) and paces the retry rounds.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FolderClaims.h"
#include "KnownDestinationsFile.h"
#include "QueueSettle.h"
#include "RemoteAgentLines.h"
#include "ServedFiles.h"
#include "kvl/CFailureEpisode.h"
#include "kvl/CFileChangeMonitor.h"
#include "kvl/CSimpleString.h"
#include "kvl/CThread.h"
#include "kvl/ISyncObject.h"
#include "smtpclient/SendWatch.h"
#include "smtpclient/UnreachableHosts.h"

class CMail;

class CRemoteAgent : public KVL::CThread {
public:
    // Reads OutgoingDir and the retry times (AutoTransRetryMin, AutoTransRetryMax, both
    // defaulting to AutoTransRetry, 60 minutes) from the program configuration.
    CRemoteAgent();
    ~CRemoteAgent() override;

    // The retry round and the folder scan; the number of names added to the new list. The
    // agent's times (now here and in TookMail, MarkStalling, IsStalling and DeferUntil) are
    // KVL::CTime::GetSteadySeconds: a clock set back or forward moves no round or spell.
    int Scan();
    int Scan(std::int64_t now);
    // For the delivery threads: the next name (new mail first, then retries; see
    // CNewMailLines::Choose for the order of new mail, in which retries that waited a whole
    // round take every other turn of the first tries); false when there is nothing to do.
    bool TakeNext(KVL::CString& name);
    // The same for the delivery thread whose watch is given, and only while fewer sends
    // than the thread count still count against it: a send that has waited the grace
    // (AutoTransport.Grace seconds) for one reply of its peer no longer does, so the
    // threads standing by take the next mail meanwhile. The watch then shows a send begun.
    bool TakeNext(KVL::CString& name, CSendWatch& watch, std::int64_t now = CSendWatch::Now());
    // The attempt failed for the time being: the name waits for the next retry round.
    bool Defer(const char* name);
    // The mail was not tried (its exchanger did not answer moments ago): it is due again
    // at the time given, the end of the exchanger's spell, not at the next retry round.
    void DeferUntil(const char* name, std::int64_t due);
    // A try failed for want of something of this machine's own (ports, descriptors,
    // memory): no mail is handed out until now + milliseconds (CSendWatch::Now), so that the
    // threads do not run through the queue failing while it lasts. True when this begins a
    // shortage: none came for the hold time of failures told once (Log.Failure.Hold).
    bool PauseForShortage(std::int64_t now, std::int64_t milliseconds);
    // No local port was free for a connection to the exchanger (address and port) at now
    // (KVL::CTime::GetSteadySeconds): its mails wait until now + seconds while other mail
    // goes on. True when this begins a shortage there (told once, as PauseForShortage).
    bool PausePorts(const std::string& exchanger, std::int64_t now, int seconds);
    // Until when mail to the exchanger waits for a free port; 0: it does not.
    std::int64_t GetPortWait(const std::string& exchanger, std::int64_t now) const;
    // The attempt stopped early to let other mail go first (its exchanger held the thread a
    // whole time-out, others are left): the name goes to the end of its new line.
    void Requeue(const char* name);
    // The attempt is over for good.
    void Done(const char* name);
    // The mail went but its file could not be removed or parked: it is never handed out
    // again, nor after a reload (a stop and start lists it anew).
    void Keep(const char* name);
    // The thread's turn is over and the mail's file is no longer in the folder (sent, given
    // up, parked, or removed by hand while it waited): the name is forgotten unless it waits
    // in a line again, so that neither a reload nor a later file of that name meets it.
    void Left(const char* name);
    // The hosts the walk of a requeued mail passed (see CSMTPSendThread::m_vecPassed): kept
    // with its name until its next send takes them, or until it is done or deferred.
    void KeepWalk(const char* name, std::vector<std::string> passed);
    std::vector<std::string> TakeWalk(const char* name);
    // Whether the mail's walk stopped after a stall and goes on at its next send.
    bool IsWalking(const char* name) const;

    // The service's claims: the outgoing folder is listed only while it is held (before Start).
    void SetClaims(CFolderClaims* claims) { m_pClaims = claims; }
    // Where the destinations that took mail lately are kept (before Start): the service's, so
    // that the agent a reload starts still knows them; by default the agent's own.
    void SetKnownDestinations(CKnownDestinations* known) { m_pKnown = known; }
    // The file the known destinations are saved to while the agent runs (before Start).
    void SetKnownDestinationsFile(const CKnownDestinationsFile* file) { m_pKnownFile = file; }
    // The record of mail files sent but not removed, shared with the local agent and kept
    // by the service (before Start; without it the agent keeps one of its own in memory).
    void SetServedFiles(CServedFiles* served) { m_pServed = served; }
    CServedFiles& GetServedFiles() { return *m_pServed; }
    // Takes over the order of the agent a reload stopped (before Start; old has ended): whose
    // turn is next among first tries and retries, the deferred mail and the rounds, the
    // stalling destinations and the exchangers in a spell. A try the stop cut counts as its
    // turn: the mail goes to the end of its line. The mail names come along only when the
    // outgoing folder is the same; the settings stay this agent's own.
    void TakeOrderFrom(CRemoteAgent& old);
    // How many sends may count against the threads at once (AutoTransport.Threads): one
    // destination may hold all but one of them.
    void SetThreadCount(int count) { m_nThreads = count; }
    // The delivery threads the service starts beside those of the thread count, so that
    // sends that stopped counting do not leave mail waiting: as many as the sends that can
    // stop counting within one time-out (seconds), each being counted for the grace first;
    // none without a grace. At most kMostStandbyThreads.
    int GetStandbyThreads(int timeout) const;
    static constexpr int kMostStandbyThreads = 256;
    // The watches of the delivery threads, each registered while its thread object lives.
    void AddWatch(CSendWatch* watch);
    void RemoveWatch(CSendWatch* watch);
    // While mail waits and every delivery thread is busy: cuts short the host tries (before
    // their data) that keep their sends waiting the grace or more for a reply, the longest
    // first, as many as may then take mail. now: CSendWatch::Now(). The number cut.
    int CutForWaitingMail(std::int64_t now);
    // Nudges as many resting delivery threads as may take the mail that waits now; the
    // number nudged.
    int NudgeIdleThreads(std::int64_t now);
    // How long the agent rests between two turns of its loop: a second, or while mail waits,
    // until the first counted send reaches the grace, so that a thread standing by takes the
    // next mail then rather than up to a second later.
    KVL::DWORD GetRestMilliseconds(std::int64_t now) const;
    static constexpr std::int64_t kMostRestMilliseconds = 1000;
    static constexpr std::int64_t kLeastRestMilliseconds = 10;
    // A thread is about to send the taken name to destination (a recipient domain, or one
    // mail exchanger's address; the caller keeps the two kinds of key apart). False when
    // that destination already holds its share of the threads: the name is held back until
    // a send to it ends, and the thread takes the next name instead. probing: the share of
    // a destination not known to take mail is one send (an exchanger never tried, or one
    // whose last send failed), so that one that keeps its tries waiting holds one thread
    // however many of its mails wait.
    bool BeginSend(const char* name, const KVL::CString& destination, bool probing = false);
    // The send that BeginSend admitted is over: the next name held back for the same
    // destination goes to the end of the new list, behind mail for other destinations that
    // came meanwhile. delivered: the destination took the mail; until one of its sends
    // fails, it may then hold more than its share, so that a relay that takes all mail
    // keeps every thread busy.
    void EndSend(const KVL::CString& destination, bool delivered = false);
    // The thread is through with the taken name for now (sent, deferred, requeued or held).
    // A name let go by EndSend that did not begin a send to that destination lets the next
    // name held for it go instead.
    void EndTurn(const char* name);

    // A send to destination (a recipient domain) took its mail without being kept waiting
    // the grace: the destination's new mail goes before first tries from now on, its mail
    // waiting among them and its retries that wait too, until one of its sends stalls or it
    // took none for a while.
    void TookMail(const KVL::CString& destination, std::int64_t now);
    // The recipient domain a mail goes to, the key of its destination: lower case, without
    // a trailing dot; empty without a recipient.
    static KVL::CString DestinationOf(const CMail& mail);

    // A send to destination was held a whole time-out by one of its exchangers: until the
    // time given, the destination counts as stalling (see IsStalling), and its mail waits
    // among first tries until it takes a mail again.
    void MarkStalling(const KVL::CString& destination, std::int64_t now, std::int64_t until);
    // Destinations that stall share one destination's share of the threads between them
    // (the caller begins a send to a shared key for them), so that however many there
    // are, a thread stays for mail to others.
    bool IsStalling(const KVL::CString& destination, std::int64_t now);
    // Whether the peer of the send the watch saw (now over) took the grace or more for one
    // answer.
    bool WasKeptWaiting(const CSendWatch& watch, std::int64_t now) const {
        return m_nGrace > 0 && watch.WasKeptWaiting(now, m_nGrace);
    }

    // Mail exchangers that lately did not answer, for the delivery threads: remembered
    // for the shortest retry time (at least a minute, at most ten), so that each retry
    // round still tries them; longer where walking a domain's exchangers takes longer.
    CUnreachableHosts& GetUnreachableHosts() { return m_unreachable; }
    // What fails in a send beyond its result (a lock or file that cannot be used, memory
    // short), shared by the delivery threads: each cause told once while it lasts.
    KVL::CFailureEpisode& GetSendFailures() { return m_sendFailures; }

    bool WaitFinished(KVL::DWORD ms) { return m_evFinished.Wait(ms); }
    // Counts for tests and logs.
    int GetNewCount() const;
    int GetDeferredCount() const;
    int GetHeldCount() const;

protected:
    void Run() override;

private:
    // kept: sent or parked, its file still there (see Keep).
    enum class State { fresh, retry, deferred, active, held, kept };
    using Kind = CNewMailLines::Kind;
    // A listed name: its list, and its destination as read when it was found (empty when
    // it could not be read; the send reads it again).
    struct Listed {
        State state;
        std::string destination;
    };
    struct Watched {
        CSendWatch* watch;
        Kind kind;  // of the mail it took last
    };

    bool IsRunning() { return m_evRunning.Wait(0) && !m_evStop.Wait(0); }
    int GetShare() const { return m_nThreads > 1 ? m_nThreads - 1 : 1; }
    // Sends that count against the thread count now (of the kind given, or all). Under m_lock.
    int CountingSends(std::int64_t now, Kind kind = Kind::none) const;
    // Takes the next name, for a send of the watch given (or none). Under m_lock.
    bool Take(KVL::CString& name, Watched* taker, std::int64_t now);
    // The destination of the outgoing file name; empty when it cannot be read.
    std::string ReadDestination(const std::string& name) const;
    // Whether mail for destination goes in the known line now. Under m_lock.
    bool IsKnown(const std::string& destination, std::int64_t now) const;
    // The listed name goes to the end of its new line. Under m_lock.
    void PushNew(std::unordered_map<std::string, Listed>::iterator listed, std::int64_t now);
    // The deferred name is due: to the retry list, or to the known line when its destination
    // took mail lately. Under m_lock.
    void PushRetry(std::unordered_map<std::string, Listed>::iterator listed, std::int64_t now);
    // The destination took mail: its retries that wait go to the known line. Under m_lock.
    void PromoteRetries(const std::string& destination, std::int64_t now);
    // A taken (or unknown) name becomes deferred: its key, or null when it waits in
    // another list already. Under m_lock.
    const std::string* MarkDeferred(const char* name);
    // Lets the first name held for key go (all of them with all) to the end of the new
    // list. Under m_lock.
    void LetGo(const std::string& key, bool all);

    KVL::CFileChangeMonitor* m_pOutgoingMonitor;
    CFolderClaims* m_pClaims = nullptr;
    // Every listed name and the list it is in; a name is in one list at most. The lists
    // keep the order; the map answers "listed?" at once whatever their length.
    std::unordered_map<std::string, Listed> m_mapNames;
    CNewMailLines m_lines;  // new mail
    Kind m_lastKind = Kind::none;
    CKnownDestinations m_ownKnown;
    CKnownDestinations* m_pKnown = &m_ownKnown;
    const CKnownDestinationsFile* m_pKnownFile = nullptr;
    CServedFiles m_ownServed;
    CServedFiles* m_pServed = &m_ownServed;
    CRetryLine m_retries;
    bool m_bRetryTurn = true;  // an overdue retry takes the next turn of the first tries
    std::vector<std::string> m_vecDeferred;
    std::multimap<std::int64_t, std::string> m_mapDue;  // deferred until a time, by that time
    std::unordered_map<std::string, int> m_mapSending;                  // destination -> sends
    std::unordered_map<std::string, std::deque<std::string>> m_mapHeld;  // destination -> names
    std::unordered_map<std::string, std::int64_t> m_mapStalling;         // destination -> until
    std::unordered_set<std::string> m_setDelivering;  // destinations whose last send delivered
    std::unordered_map<std::string, std::vector<std::string>> m_mapWalks;  // name -> hosts passed
    std::unordered_map<std::string, std::string> m_mapReleased;  // name let go -> its destination
    int m_nHeld = 0;
    std::int64_t m_timeShortUntil = 0;  // no mail is handed out before (CSendWatch::Now)
    std::int64_t m_timeLastShortage = 0;
    struct PortWait {
        std::int64_t until;  // its mails wait until then
        std::int64_t last;   // its last shortage
    };
    std::unordered_map<std::string, PortWait> m_mapPortWaits;  // exchanger -> its wait
    // Makes each move between the lists one step.
    mutable KVL::CCriticalSection m_lock;
    KVL::CString m_strOutgoingDir;
    KVL::CString m_strErrorDir;  // where an empty outgoing file is parked
    std::int64_t m_timeLastRound;
    bool m_bRoundMade;
    std::int64_t m_timeLastListing = 0;
    int m_nRetryMin;
    int m_nRetryMax;
    int m_nThreads = 1;
    std::int64_t m_nGrace;              // milliseconds; 0: every send counts while it lasts
    std::vector<Watched> m_vecWatches;
    CUnreachableHosts m_unreachable;
    bool m_bFirstScan;
    CQueueSettle m_settle;  // files still being written into the folder (scan only)
    KVL::CFailureEpisode m_sendFailures{"remote delivery"};
    KVL::CFailureEpisode m_scanFailures{"the outgoing folder's scan"};
    KVL::CFailureEpisode m_saveFailures{"the known destinations' save"};
};
