// A clock that keeps the pace of real time whatever is done to the system clock, and is
// carried from run to run: a program that runs once per mail keeps its mark in a file.
#pragma once
#include <cstdint>

#include "kvl/CSimpleString.h"

namespace KVL {

// The machine's clocks read at one moment.
struct CClockReading {
    std::int64_t nWall = 0;  // the system clock, seconds since 1970: an administrator or NTP sets it
    std::int64_t nBoot = 0;  // seconds since boot, suspend included (CLOCK_BOOTTIME): nobody sets it
    CSimpleString strBootId;  // the boot nBoot counts from (with a time namespace's offset); empty when unknown

    // The clocks now.
    static CClockReading Now();
    // Seconds since boot alone: for ages kept by one process.
    static std::int64_t BootSeconds();
};

// Its time is the time it showed at its mark plus the seconds of the boot clock since, so
// that a system clock set back, set forward or swinging moves it neither way. Across a
// reboot, or when the boot is unknown, the boot clock tells nothing: it then goes on from
// the later of its mark and the system clock, never back. It starts equal to the system
// clock.
class CRealClock {
public:
    explicit CRealClock(const CClockReading& start);

    // The most seconds a mark's time (either way from 1970) or boot clock may hold: far
    // beyond any real one, far below what would overflow.
    static constexpr std::int64_t kMostSeconds = std::int64_t{1} << 40;

    // Takes the mark Format wrote ("time boot-seconds boot-id"); false, the clock
    // unchanged, for a text that is none.
    bool Parse(const char* mark);
    CSimpleString Format() const;

    // Whether the mark was set in the boot of reading, so that its time goes on by that boot's clock.
    bool IsOfBoot(const CClockReading& reading) const;
    // Moves the mark to reading and returns the time then.
    std::int64_t Advance(const CClockReading& reading);
    std::int64_t GetTime() const { return m_nTime; }
    // A time of this clock on the system clock as of the last reading (Advance or the
    // start): what a person is told as a time of day.
    std::int64_t ToWall(std::int64_t time) const { return time + m_nWallAhead; }

private:
    std::int64_t m_nTime;
    std::int64_t m_nBoot;
    CSimpleString m_strBootId;
    std::int64_t m_nWallAhead = 0;  // the system clock minus this clock at the last reading
};

}  // namespace KVL
