// How long each outgoing mail has waited, in real time, for the give-up after
// AutoTransTime: a system clock set forward while mail waits (a host hours behind,
// corrected) ages no mail, and one set back keeps none longer.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kvl/CSimpleString.h"

class CAgentClock;

class CMailAges {
public:
    // A mail not taken for so long (seconds) is forgotten when the list is pruned: one
    // still queued is then taken as first seen again.
    static constexpr std::int64_t kForgetAfter = 24 * 60 * 60;

    // When the mail name was born, on the boot clock (KVL::CClockReading::BootSeconds):
    // the first time the agent takes it, its file's age by the system clock (fileTime,
    // wall; never below 0, no more than by the real clock) before boot; after that, what it said then. A file of another
    // time under the name is another mail. Its age at any later boot second is that second
    // less the value.
    std::int64_t BornAt(const KVL::CString& name, std::int64_t fileTime, std::int64_t wall, std::int64_t boot);
    // The agent's real clock (CAgentClock), as its time less the boot clock: a mail first
    // taken after a start is aged by the system clock no more than by it, so that a clock
    // set forward while the agent was stopped does not age the mail either. Without it the
    // system clock alone counts. With clock, the steps back seen are kept in its file, and a
    // mail dated while the clock was back is aged by real time after a start too.
    void SetRealClock(std::int64_t realLessBoot, CAgentClock* clock = nullptr);
    // The mail left the queue (sent, given up, parked).
    void Forget(const KVL::CString& name);
    std::size_t GetCount() const;

private:
    struct CSighting {
        std::int64_t fileTime;
        std::int64_t born;
        std::int64_t seen;  // the last boot second it was taken at
    };
    // Drops the mails not taken for kForgetAfter (files removed by hand, split), so that
    // the list stays as long as the queue; runs when it has doubled since the last time.
    void Prune(std::int64_t boot);

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, CSighting> m_mails;
    std::size_t m_nPruneAt = 1024;
    bool m_bRealClock = false;
    std::int64_t m_nRealLessBoot = 0;
    CAgentClock* m_pClock = nullptr;
};
