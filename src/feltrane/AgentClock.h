// The delivery agent's real clock, carried over its stops and starts: a system clock set
// forward while the agent was stopped ages no waiting mail (CMailAges) by the step.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kvl/CRealClock.h"

// One line in a file of its own ($MAILCONFIGDIR/agentclock): a KVL::CRealClock mark, set at
// the first start of a boot and carried by the boot clock from then on. A missing or
// damaged file, or one of another boot, is marked anew from the system clock (never back
// from a mark of another boot).
//
// The line also keeps how far the system clock was seen behind this clock in the boot and
// its latest time then (" behind <seconds> <time> ...", a pair for each step back): a mail
// file born while the clock was set back carries a time that much early, and a start after
// the clock was set right would otherwise age it by the step.
class CAgentClock {
public:
    static constexpr const char* kFileName = "agentclock";
    // A mark more than this behind the system clock is taken for damage, not for a step.
    static constexpr std::int64_t kMostBehind = 366LL * 24 * 60 * 60;
    // A system clock behind by no more than this is taken for drift, not for a step.
    static constexpr std::int64_t kDrift = 15 * 60;
    // Steps back kept at most; more are merged, the oldest first (each mail then counts the larger).
    static constexpr std::size_t kMostSteps = 8;

    // The clock's time at reading, from the file at path (written again when this boot's
    // clock cannot carry what it holds; a failed write is logged and only costs the next
    // start the mark).
    std::int64_t Start(const char* path, const KVL::CClockReading& reading);
    // The system clock showed wall when this clock showed real: a step back is kept in the file.
    void Saw(std::int64_t wall, std::int64_t real);
    // The most a mail file dated fileTime by the system clock can have waited at real:
    // less the largest step back seen at its time or later; no cap (INT64_MAX) otherwise.
    std::int64_t MostAge(std::int64_t fileTime, std::int64_t real) const;

private:
    struct CStepBack {
        std::int64_t behind;  // the most the system clock was seen behind
        std::int64_t until;   // the latest system time it showed then
        bool operator==(const CStepBack&) const = default;
    };
    static bool ParseSteps(const std::string& line, std::vector<CStepBack>& steps);
    bool Write() const;

    mutable std::mutex m_mutex;
    std::string m_strPath;
    KVL::CSimpleString m_strMark;
    std::vector<CStepBack> m_steps;  // until rising, behind falling
    std::vector<CStepBack> m_written;
};
