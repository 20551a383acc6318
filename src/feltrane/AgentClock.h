// The delivery agent's real clock, carried over its stops and starts: a system clock set
// forward while the agent was stopped ages no waiting mail (CMailAges) by the step.
#pragma once
#include <cstdint>

#include "kvl/CRealClock.h"

// One line in a file of its own ($MAILCONFIGDIR/agentclock): a KVL::CRealClock mark, set at
// the first start of a boot and carried by the boot clock from then on. A missing or
// damaged file, or one of another boot, is marked anew from the system clock (never back
// from a mark of another boot).
class CAgentClock {
public:
    static constexpr const char* kFileName = "agentclock";
    // A mark more than this behind the system clock is taken for damage, not for a step.
    static constexpr std::int64_t kMostBehind = 366LL * 24 * 60 * 60;

    // The clock's time at reading, from the file at path (written again when this boot's
    // clock cannot carry what it holds; a failed write is logged and only costs the next
    // start the mark).
    static std::int64_t Start(const char* path, const KVL::CClockReading& reading);
};
