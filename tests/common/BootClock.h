// A record's clocks as a test gives them: the system clock and the boot clock of one boot.
#pragma once
#include <cstdint>

#include "common/RecordFile.h"

inline CRecordClock ClockInOneBoot(std::int64_t wall, std::int64_t bootSeconds) {
    KVL::CClockReading reading;
    reading.nWall = wall;
    reading.nBoot = bootSeconds;
    reading.strBootId = "6b1e4a52-0d43-4c1e-9a7e-2f4b3c5d6e7f";
    return CRecordClock(reading);
}
