// CRemoteAgent: the outgoing folder's work lists and the retry rounds.
#include "RemoteAgent.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ParkedMail.h"
#include "common/Address.h"
#include "common/Defaults.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"
#include "kvl/CService.h"
#include "kvl/CTime.h"

CRemoteAgent::CRemoteAgent()
    : KVL::CThread(false), m_pOutgoingMonitor(nullptr), m_timeLastRound(0), m_bRoundMade(false), m_bFirstScan(true) {
    KVL::CConfigFile& config = KVL::GetConfig();
    m_strOutgoingDir = config.GetPath("OutgoingDir", Defaults::kOutgoingFolder);
    m_strErrorDir = config.GetPath("ErrorDir", Defaults::kErrorFolder);
    int retry = config.GetInt("AutoTransRetry", 60);
    m_nRetryMin = config.GetInt("AutoTransRetryMin", retry) * 60;
    m_nRetryMax = config.GetInt("AutoTransRetryMax", retry) * 60;
    m_unreachable.SetPeriod(m_nRetryMin < 60 ? 60 : m_nRetryMin > 600 ? 600 : m_nRetryMin);
    int grace = config.GetInt("AutoTransport.Grace", 10);
    m_nGrace = grace > 0 ? static_cast<std::int64_t>(grace) * 1000 : 0;
    // Only mail files wake the scan: the transcript a deferral writes beside its mail
    // must not start another listing of the whole folder.
    m_pOutgoingMonitor = new KVL::CFileChangeMonitor(m_strOutgoingDir, ".eml");
}

CRemoteAgent::~CRemoteAgent() { delete m_pOutgoingMonitor; }

void CRemoteAgent::Run() {
    KVL::GetLogger().Notice("remote delivery agent (id %04X) started", GetThreadId());
    while (IsRunning()) {
        for (;;) {
            KVL::CService* service = KVL::CService::FindInstance();
            if (service == nullptr || !service->IsPaused() || !service->IsRunning() || !IsRunning()) break;
            m_evStop.Wait(500);
        }
        if (!IsRunning()) break;
        int added = 0;
        // A folder that cannot be listed (removed, a lock folder that cannot be used) is
        // listed again at the next turn; told once while it lasts.
        m_scanFailures.Run(m_strOutgoingDir, [&] { added = Scan(); });
        // Sends that went well for the hold time end their episode, however few came.
        m_sendFailures.Poll();
        std::int64_t now = CSendWatch::Now();
        CutForWaitingMail(now);
        // The delivery threads with nothing to do rest until they are needed.
        NudgeIdleThreads(now);
        // Sent mail whose files could not be removed goes once it can.
        m_pServed->Sweep(KVL::CTime::GetSteadySeconds());
        if (m_pKnownFile != nullptr)
            m_saveFailures.Run(nullptr, [&] {
                m_pKnownFile->SaveIfDue(*m_pKnown, &m_lock, KVL::CTime::GetSteadySeconds(), KVL::CClockReading::Now());
            });
        if (added == 0 && IsRunning()) m_evStop.Wait(GetRestMilliseconds(CSendWatch::Now()));
    }
    KVL::GetLogger().Notice("remote delivery agent (id %04X) stopped", GetThreadId());
}

namespace {
// While the folder is polled rather than watched: the longest time between two listings.
constexpr std::int64_t kPolledListingSeconds = 60;
}  // namespace

int CRemoteAgent::Scan() { return Scan(KVL::CTime::GetSteadySeconds()); }

int CRemoteAgent::Scan(std::int64_t now) {
    bool first = m_bFirstScan;
    m_bFirstScan = false;
    // The first scan makes a round at once, which only sets its time.
    std::int64_t since = m_bRoundMade ? now - m_timeLastRound : std::numeric_limits<std::int64_t>::max();
    {
        // Mails whose exchanger's spell is over are due again.
        KVL::CAutoLock lock(&m_lock);
        while (!m_mapDue.empty() && m_mapDue.begin()->first <= now) {
            auto it = m_mapNames.find(m_mapDue.begin()->second);
            if (it != m_mapNames.end() && it->second.state == State::deferred) PushRetry(it, now);
            m_mapDue.erase(m_mapDue.begin());
        }
    }
    if (since > m_nRetryMin) {
        KVL::CAutoLock lock(&m_lock);
        // While new mail waits, a round is put off until the longest retry time is reached.
        if (m_lines.IsEmpty() || since > m_nRetryMax) {
            m_timeLastRound = now;
            m_bRoundMade = true;
            // Retries still waiting from the rounds before have waited a whole round.
            m_retries.MarkOverdue();
            for (std::string& name : m_vecDeferred) {
                auto it = m_mapNames.find(name);
                if (it == m_mapNames.end() || it->second.state != State::deferred) continue;
                PushRetry(it, now);
            }
            m_vecDeferred.clear();
        }
    }
    // Without a watch the monitor compares the folder's times: an idle folder costs one
    // look at them, and a listing now and then finds a file written in place.
    bool changed = m_pOutgoingMonitor->HasChanged();
    bool safetyNet = !m_pOutgoingMonitor->IsWatching() && now - m_timeLastListing >= kPolledListingSeconds;
    if (!first && !changed && !safetyNet && !m_settle.IsLookDue()) return 0;
    // A folder put in place of it meanwhile may be another agent's: listed only once held.
    if (m_pClaims != nullptr && !m_pClaims->Confirm("outgoing", m_strOutgoingDir)) {
        m_bFirstScan = true;  // asked again at the next turn
        return 0;
    }
    m_timeLastListing = now;

    std::vector<std::string> names;  // every mail file there, for the settle check
    std::vector<std::pair<std::string, std::string>> found;  // name, destination
    std::vector<std::string> empty;
    KVL::CFileFind find(KVL::CFile::CombinePath("*.eml", m_strOutgoingDir));
    while (find.FindNext()) {
        if (find.IsDirectory()) continue;
        std::string name = find.GetFileName().GetBuffer();
        names.push_back(name);
        if (find.GetFileSize() == 0) {
            empty.push_back(name);
            continue;
        }
        {
            KVL::CAutoLock lock(&m_lock);
            if (m_mapNames.count(name) != 0) continue;
        }
        // A file still being written (copied in by hand) is taken once it is whole; one
        // whose mail went already (its removal failed) never again.
        KVL::CString path = KVL::CFile::CombinePath(name.c_str(), m_strOutgoingDir);
        if (m_settle.Look(name, path.GetBuffer()) != CQueueSettle::State::still || m_pServed->IsServed(path)) continue;
        // Read here, once, so that its place in line is known before any thread takes it.
        std::string destination = ReadDestination(name);
        found.emplace_back(std::move(name), std::move(destination));
    }
    int added = 0;
    {
        KVL::CAutoLock lock(&m_lock);
        for (auto& [name, destination] : found) {
            auto [it, fresh] = m_mapNames.emplace(std::move(name), Listed{State::fresh, std::move(destination)});
            if (!fresh) continue;
            PushNew(it, now);
            ++added;
        }
    }
    // An empty file is no mail to send and would wait there for ever.
    for (const std::string& name : empty) ParkEmptyFile(m_settle, name.c_str(), m_strOutgoingDir, m_strErrorDir, "outgoing");
    std::sort(names.begin(), names.end());
    m_settle.Keep(names);
    return added;
}

std::string CRemoteAgent::ReadDestination(const std::string& name) const {
    KVL::CString path = KVL::CFile::CombinePath(name.c_str(), m_strOutgoingDir);
    try {
        // No lock: nothing is sent on what is read here, it only places the mail in line.
        KVL::CFile file;
        file.Open(path, KVL::CFile::typeBinary | KVL::CFile::modeRead | KVL::CFile::modeRegularOnly, 0600);
        CMail mail;
        std::size_t bodyStart = 0;
        if (!mail.ReadHeaders(file, bodyStart) || mail.HasBrokenEnvelope()) return std::string();
        return DestinationOf(mail).GetBuffer();
    } catch (const KVL::CFileException&) {
        return std::string();  // its send tells why
    }
}

KVL::CString CRemoteAgent::DestinationOf(const CMail& mail) {
    if (mail.m_lstRecipients.IsEmpty()) return KVL::CString();
    KVL::CString recipient;
    NormalizeAddress(mail.m_lstRecipients.GetHead(), recipient);
    const char* at = std::strrchr(recipient, '@');
    KVL::CString domain = at ? KVL::CString(at + 1) : KVL::CString();
    domain.MakeLower();
    // "Example.test." is the same destination as "example.test".
    while (!domain.IsEmpty() && domain[static_cast<int>(domain.GetLength()) - 1] == '.')
        domain = domain.Left(domain.GetLength() - 1);
    return domain;
}

bool CRemoteAgent::IsKnown(const std::string& destination, std::int64_t now) const {
    if (destination.empty() || !m_pKnown->IsKnown(destination, now)) return false;
    auto stalling = m_mapStalling.find(destination);
    return stalling == m_mapStalling.end() || stalling->second <= now;
}

void CRemoteAgent::PushNew(std::unordered_map<std::string, Listed>::iterator listed, std::int64_t now) {
    listed->second.state = State::fresh;
    m_lines.Push(listed->first, listed->second.destination, IsKnown(listed->second.destination, now));
}

void CRemoteAgent::PushRetry(std::unordered_map<std::string, Listed>::iterator listed, std::int64_t now) {
    // Mail for a destination that answers does not wait behind new first tries either.
    if (IsKnown(listed->second.destination, now)) {
        PushNew(listed, now);
        return;
    }
    listed->second.state = State::retry;
    m_retries.Push(listed->first, listed->second.destination);
}

void CRemoteAgent::PromoteRetries(const std::string& destination, std::int64_t now) {
    if (!IsKnown(destination, now)) return;
    for (const std::string& name : m_retries.TakeAll(destination)) {
        auto it = m_mapNames.find(name);
        if (it != m_mapNames.end()) PushNew(it, now);
    }
}

bool CRemoteAgent::Take(KVL::CString& name, Watched* taker, std::int64_t now) {
    if (now < m_timeShortUntil) return false;
    // Retries that waited a whole round take every other turn of the first tries, so that
    // new mail that keeps coming cannot keep them from a try until they are given up.
    bool overdue = m_retries.GetOverdueCount() != 0;
    bool firstWaits = m_lines.Waits(Kind::first);
    Kind kind = CNewMailLines::Choose(m_lines.Waits(Kind::known), firstWaits || overdue,
                                      CountingSends(now, Kind::known), CountingSends(now, Kind::first), m_nThreads,
                                      m_lastKind);
    std::string taken;
    bool retry = kind == Kind::none ? !m_retries.IsEmpty()
                                    : kind == Kind::first && overdue && (m_bRetryTurn || !firstWaits);
    if (retry) {
        // A retry counts with the first tries: its destination is not known to answer now.
        kind = Kind::first;
        taken = m_retries.Take();
        m_bRetryTurn = false;
    } else if (kind != Kind::none) {
        taken = m_lines.Take(kind);
        if (kind == Kind::first) m_bRetryTurn = true;
    } else {
        return false;
    }
    m_lastKind = kind;
    name = taken.c_str();
    m_mapNames[taken].state = State::active;
    if (taker != nullptr) taker->kind = kind;
    return true;
}

bool CRemoteAgent::TakeNext(KVL::CString& name) {
    KVL::CAutoLock lock(&m_lock);
    return Take(name, nullptr, CSendWatch::Now());
}

bool CRemoteAgent::TakeNext(KVL::CString& name, CSendWatch& watch, std::int64_t now) {
    KVL::CAutoLock lock(&m_lock);
    if (m_nGrace > 0 && CountingSends(now) >= m_nThreads) return false;
    auto taker = std::find_if(m_vecWatches.begin(), m_vecWatches.end(),
                              [&watch](const Watched& w) { return w.watch == &watch; });
    if (!Take(name, taker != m_vecWatches.end() ? &*taker : nullptr, now)) return false;
    watch.Begin(now);
    return true;
}

int CRemoteAgent::CountingSends(std::int64_t now, Kind kind) const {
    int counting = 0;
    for (const Watched& w : m_vecWatches) {
        if (kind != Kind::none && w.kind != kind) continue;
        // Without a grace every send counts while it lasts.
        if (w.watch->IsBusy() && (m_nGrace <= 0 || !w.watch->HasWaited(now, m_nGrace))) ++counting;
    }
    return counting;
}

int CRemoteAgent::GetStandbyThreads(int timeout) const {
    if (m_nGrace <= 0) return 0;
    std::int64_t grace = m_nGrace / 1000;
    // Each counted send of the thread count may stop counting once per grace, and holds its
    // thread for a time-out at most while it waits for one reply.
    std::int64_t standby = m_nThreads * ((timeout + grace - 1) / grace);
    return standby > kMostStandbyThreads ? kMostStandbyThreads : static_cast<int>(standby);
}

void CRemoteAgent::AddWatch(CSendWatch* watch) {
    KVL::CAutoLock lock(&m_lock);
    m_vecWatches.push_back(Watched{watch, Kind::none});
}

void CRemoteAgent::RemoveWatch(CSendWatch* watch) {
    KVL::CAutoLock lock(&m_lock);
    m_vecWatches.erase(std::remove_if(m_vecWatches.begin(), m_vecWatches.end(),
                                      [watch](const Watched& w) { return w.watch == watch; }),
                       m_vecWatches.end());
}

int CRemoteAgent::CutForWaitingMail(std::int64_t now) {
    KVL::CAutoLock lock(&m_lock);
    if (m_nGrace <= 0 || (m_lines.IsEmpty() && m_retries.IsEmpty())) return 0;
    std::vector<std::pair<std::int64_t, CSendWatch*>> waiting;
    // Threads about to be free (cut, not through yet) take mail as well as those counting.
    int taken = 0;
    for (const Watched& w : m_vecWatches) {
        CSendWatch* watch = w.watch;
        // A thread standing by takes the mail when the count lets it: nothing to cut.
        if (!watch->IsBusy()) return 0;
        std::int64_t waited = watch->GetWaiting(now);
        if (watch->IsCut() || !watch->HasWaited(now, m_nGrace)) ++taken;
        else if (watch->IsCuttable() && waited >= m_nGrace) waiting.emplace_back(waited, watch);
    }
    std::size_t room = taken < m_nThreads ? static_cast<std::size_t>(m_nThreads - taken) : 0;
    room = std::min({room, waiting.size(), m_lines.GetCount() + m_retries.GetCount()});
    std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(room), waiting.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    int cut = 0;
    for (std::size_t i = 0; i < room; ++i)
        if (waiting[i].second->Cut()) ++cut;
    return cut;
}

KVL::DWORD CRemoteAgent::GetRestMilliseconds(std::int64_t now) const {
    std::int64_t rest = kMostRestMilliseconds;
    KVL::CAutoLock lock(&m_lock);
    if (m_nGrace <= 0 || (m_lines.IsEmpty() && m_retries.IsEmpty())) return static_cast<KVL::DWORD>(rest);
    for (const Watched& w : m_vecWatches) {
        if (!w.watch->IsBusy() || w.watch->HasWaited(now, m_nGrace)) continue;
        std::int64_t left = m_nGrace - w.watch->GetWaiting(now);
        if (left < rest) rest = left;
    }
    return static_cast<KVL::DWORD>(rest < kLeastRestMilliseconds ? kLeastRestMilliseconds : rest);
}

int CRemoteAgent::NudgeIdleThreads(std::int64_t now) {
    KVL::CAutoLock lock(&m_lock);
    if (now < m_timeShortUntil) return 0;
    std::size_t waiting = m_lines.GetCount() + m_retries.GetCount();
    int counting = m_nGrace > 0 ? CountingSends(now) : 0;
    int nudged = 0;
    for (const Watched& w : m_vecWatches) {
        if (static_cast<std::size_t>(nudged) >= waiting || counting + nudged >= m_nThreads) break;
        if (w.watch->IsBusy()) continue;
        w.watch->Nudge();
        ++nudged;
    }
    return nudged;
}

const std::string* CRemoteAgent::MarkDeferred(const char* name) {
    if (!m_mapWalks.empty()) m_mapWalks.erase(name);
    auto it = m_mapNames.find(name);
    if (it == m_mapNames.end()) {
        it = m_mapNames.emplace(name, Listed{State::deferred, std::string()}).first;
    } else if (it->second.state == State::active) {
        it->second.state = State::deferred;
    } else {
        return nullptr;  // waiting in another list already: a name is in one list only
    }
    return &it->first;
}

bool CRemoteAgent::Defer(const char* name) {
    KVL::CAutoLock lock(&m_lock);
    if (const std::string* key = MarkDeferred(name)) m_vecDeferred.push_back(*key);
    return true;
}

void CRemoteAgent::DeferUntil(const char* name, std::int64_t due) {
    KVL::CAutoLock lock(&m_lock);
    if (const std::string* key = MarkDeferred(name)) m_mapDue.emplace(due, *key);
}

bool CRemoteAgent::PauseForShortage(std::int64_t now, std::int64_t milliseconds) {
    KVL::CAutoLock lock(&m_lock);
    bool begins = m_timeLastShortage == 0 ||
                  now - m_timeLastShortage >= std::int64_t{KVL::CFailureEpisode::GetHoldSeconds()} * 1000;
    m_timeLastShortage = now;
    m_timeShortUntil = std::max(m_timeShortUntil, now + milliseconds);
    return begins;
}

bool CRemoteAgent::PausePorts(const std::string& exchanger, std::int64_t now, int seconds) {
    KVL::CAutoLock lock(&m_lock);
    std::int64_t hold = KVL::CFailureEpisode::GetHoldSeconds();
    // Exchangers whose shortage is over and told are forgotten as the map grows.
    if (m_mapPortWaits.size() >= 1024) {
        for (auto it = m_mapPortWaits.begin(); it != m_mapPortWaits.end();)
            it = it->second.until <= now && now - it->second.last >= hold ? m_mapPortWaits.erase(it) : std::next(it);
    }
    auto [it, fresh] = m_mapPortWaits.emplace(exchanger, PortWait{0, now});
    bool begins = fresh || now - it->second.last >= hold;
    it->second.last = now;
    it->second.until = std::max(it->second.until, now + seconds);
    return begins;
}

std::int64_t CRemoteAgent::GetPortWait(const std::string& exchanger, std::int64_t now) const {
    KVL::CAutoLock lock(&m_lock);
    auto it = m_mapPortWaits.find(exchanger);
    return it != m_mapPortWaits.end() && it->second.until > now ? it->second.until : 0;
}

void CRemoteAgent::Requeue(const char* name) {
    KVL::CAutoLock lock(&m_lock);
    auto it = m_mapNames.find(name);
    if (it == m_mapNames.end()) it = m_mapNames.emplace(name, Listed{State::active, std::string()}).first;
    if (it->second.state != State::active) return;  // waiting in another list already
    PushNew(it, KVL::CTime::GetSteadySeconds());
}

void CRemoteAgent::Done(const char* name) {
    KVL::CAutoLock lock(&m_lock);
    if (!m_mapWalks.empty()) m_mapWalks.erase(name);
    auto it = m_mapNames.find(name);
    if (it != m_mapNames.end() && it->second.state == State::active) m_mapNames.erase(it);
}

void CRemoteAgent::Keep(const char* name) {
    KVL::CAutoLock lock(&m_lock);
    if (!m_mapWalks.empty()) m_mapWalks.erase(name);
    auto it = m_mapNames.find(name);
    if (it != m_mapNames.end() && it->second.state == State::active) it->second.state = State::kept;
}

void CRemoteAgent::Left(const char* name) {
    KVL::CAutoLock lock(&m_lock);
    if (!m_mapWalks.empty()) m_mapWalks.erase(name);
    auto it = m_mapNames.find(name);
    if (it != m_mapNames.end() && (it->second.state == State::active || it->second.state == State::kept))
        m_mapNames.erase(it);
}

void CRemoteAgent::TakeOrderFrom(CRemoteAgent& old) {
    KVL::CAutoLock lock(&m_lock);
    KVL::CAutoLock oldLock(&old.m_lock);
    // What is kept by destination or exchanger holds whatever the folder.
    m_mapStalling = std::move(old.m_mapStalling);
    m_setDelivering = std::move(old.m_setDelivering);
    m_unreachable.TakeSpells(old.m_unreachable);
    if (std::strcmp(m_strOutgoingDir, old.m_strOutgoingDir) != 0) return;
    m_mapNames = std::move(old.m_mapNames);
    m_lines = std::move(old.m_lines);
    m_lastKind = old.m_lastKind;
    m_retries = std::move(old.m_retries);
    m_bRetryTurn = old.m_bRetryTurn;
    m_vecDeferred = std::move(old.m_vecDeferred);
    m_mapDue = std::move(old.m_mapDue);
    m_mapWalks = std::move(old.m_mapWalks);
    m_timeLastRound = old.m_timeLastRound;
    m_bRoundMade = old.m_bRoundMade;
    // No send runs now: the mail held for a destination's share and the tries the stop cut
    // go to the end of their lines, behind the mail that waited, so that however often the
    // agent is reloaded every mail gets its turn.
    std::int64_t now = KVL::CTime::GetSteadySeconds();
    std::vector<std::string> cut;
    for (auto& [key, names] : old.m_mapHeld) cut.insert(cut.end(), names.begin(), names.end());
    for (const auto& [name, listed] : m_mapNames)
        if (listed.state == State::active) cut.push_back(name);
    for (const std::string& name : cut) {
        auto it = m_mapNames.find(name);
        if (it != m_mapNames.end() && (it->second.state == State::active || it->second.state == State::held))
            PushNew(it, now);
    }
}

void CRemoteAgent::KeepWalk(const char* name, std::vector<std::string> passed) {
    KVL::CAutoLock lock(&m_lock);
    if (passed.empty()) m_mapWalks.erase(name);
    else m_mapWalks[name] = std::move(passed);
}

std::vector<std::string> CRemoteAgent::TakeWalk(const char* name) {
    KVL::CAutoLock lock(&m_lock);
    auto it = m_mapWalks.find(name);
    if (it == m_mapWalks.end()) return {};
    std::vector<std::string> passed = std::move(it->second);
    m_mapWalks.erase(it);
    return passed;
}

bool CRemoteAgent::IsWalking(const char* name) const {
    KVL::CAutoLock lock(&m_lock);
    return m_mapWalks.count(name) != 0;
}

bool CRemoteAgent::BeginSend(const char* name, const KVL::CString& destination, bool probing) {
    KVL::CAutoLock lock(&m_lock);
    // A name let go for this destination comes back to it: its send (or its hold) lets the
    // next one go.
    auto released = m_mapReleased.find(name);
    if (released != m_mapReleased.end() && released->second == destination.GetBuffer()) m_mapReleased.erase(released);
    int& sending = m_mapSending[destination.GetBuffer()];
    auto it = m_mapNames.find(name);
    // One that took its last mail may have as many sends as the thread count; the threads
    // standing by never widen a share.
    int share = m_setDelivering.count(destination.GetBuffer()) != 0 ? m_nThreads : probing ? 1 : GetShare();
    // A name not taken from the lists cannot be held back: it goes, and counts.
    if (sending < share || it == m_mapNames.end() || it->second.state != State::active) {
        ++sending;
        return true;
    }
    it->second.state = State::held;
    m_mapHeld[destination.GetBuffer()].emplace_back(name);
    ++m_nHeld;
    return false;
}

void CRemoteAgent::EndSend(const KVL::CString& destination, bool delivered) {
    KVL::CAutoLock lock(&m_lock);
    std::string key = destination.GetBuffer();
    if (!delivered) {
        m_setDelivering.erase(key);
    } else {
        // Learnt again after a clear: the set holds the destinations used lately.
        if (m_setDelivering.size() >= 4096) m_setDelivering.clear();
        m_setDelivering.insert(key);
    }
    auto sending = m_mapSending.find(key);
    if (sending != m_mapSending.end() && --sending->second <= 0) m_mapSending.erase(sending);
    // One name goes per send that ends; all of them once the destination took a mail.
    LetGo(key, delivered);
}

void CRemoteAgent::EndTurn(const char* name) {
    KVL::CAutoLock lock(&m_lock);
    auto released = m_mapReleased.find(name);
    if (released == m_mapReleased.end()) return;
    // Let go for a destination it did not come back to (it went to another exchanger, its
    // domain stalls no more, it was held for something else or is done): the next name
    // held for that destination goes in its place, or it would wait for a send that may
    // never come.
    std::string key = std::move(released->second);
    m_mapReleased.erase(released);
    LetGo(key, false);
}

void CRemoteAgent::LetGo(const std::string& key, bool all) {
    auto held = m_mapHeld.find(key);
    if (held == m_mapHeld.end()) return;
    // Not first in line: a destination that stalled its send must not take the next thread
    // from mail that waits for another.
    std::deque<std::string>& names = held->second;
    std::int64_t now = KVL::CTime::GetSteadySeconds();
    do {
        auto listed = m_mapNames.try_emplace(names.front(), Listed{State::fresh, std::string()}).first;
        m_mapReleased[names.front()] = key;
        PushNew(listed, now);
        names.pop_front();
        --m_nHeld;
    } while (all && !names.empty());
    if (names.empty()) m_mapHeld.erase(held);
}

void CRemoteAgent::MarkStalling(const KVL::CString& destination, std::int64_t now, std::int64_t until) {
    KVL::CAutoLock lock(&m_lock);
    // Marks that ran out are dropped now and then: many domains may stall in turn.
    if (m_mapStalling.size() >= 1024) {
        for (auto it = m_mapStalling.begin(); it != m_mapStalling.end();)
            it = it->second <= now ? m_mapStalling.erase(it) : std::next(it);
    }
    std::int64_t& mark = m_mapStalling[destination.GetBuffer()];
    if (mark < until) mark = until;
    // Known again only once it takes a mail in good time.
    m_pKnown->Forget(destination.GetBuffer());
}

void CRemoteAgent::TookMail(const KVL::CString& destination, std::int64_t now) {
    KVL::CAutoLock lock(&m_lock);
    std::string key = destination.GetBuffer();
    if (key.empty()) return;
    m_pKnown->Took(key, now);
    m_lines.Promote(key);
    // Retries the destination's trouble left waiting go with its new mail as well.
    PromoteRetries(key, now);
}

bool CRemoteAgent::IsStalling(const KVL::CString& destination, std::int64_t now) {
    KVL::CAutoLock lock(&m_lock);
    auto it = m_mapStalling.find(destination.GetBuffer());
    if (it == m_mapStalling.end()) return false;
    if (it->second > now) return true;
    m_mapStalling.erase(it);
    return false;
}

int CRemoteAgent::GetNewCount() const {
    KVL::CAutoLock lock(&m_lock);
    return static_cast<int>(m_lines.GetCount());
}

int CRemoteAgent::GetDeferredCount() const {
    KVL::CAutoLock lock(&m_lock);
    return static_cast<int>(m_vecDeferred.size() + m_mapDue.size());
}

int CRemoteAgent::GetHeldCount() const {
    KVL::CAutoLock lock(&m_lock);
    return m_nHeld;
}
