// The real clock: carried from mark to mark by the boot clock within one boot, whatever the
// system clock does; across a reboot or an unknown boot never back from its mark.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvl/CRealClock.h"

using KVL::CClockReading;
using KVL::CRealClock;

namespace {

constexpr std::int64_t kT = 1700000000;

CClockReading Reading(std::int64_t wall, std::int64_t boot, const char* id) {
    CClockReading reading;
    reading.nWall = wall;
    reading.nBoot = boot;
    reading.strBootId = id;
    return reading;
}

TEST(RealClock, KeepsThePaceOfRealTimeWhateverTheSystemClockDoes) {
    struct Step {
        CClockReading reading;
        std::int64_t time;  // the clock's time at the reading
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // from a mark at (kT, boot 100, "a")
    } cases[] = {
        {"the system clock right", {{Reading(kT + 60, 160, "a"), kT + 60}, {Reading(kT + 600, 700, "a"), kT + 600}}},
        {"set back an hour, then right again",
         {{Reading(kT + 60 - 3600, 160, "a"), kT + 60}, {Reading(kT + 120, 220, "a"), kT + 120}}},
        {"set forward a day, then right again",
         {{Reading(kT + 60 + 86400, 160, "a"), kT + 60}, {Reading(kT + 120, 220, "a"), kT + 120}}},
        {"swinging an hour either way",
         {{Reading(kT + 5 + 3600, 105, "a"), kT + 5},
          {Reading(kT + 10 - 3600, 110, "a"), kT + 10},
          {Reading(kT + 15 + 3600, 115, "a"), kT + 15},
          {Reading(kT + 20 - 3600, 120, "a"), kT + 20}}},
        // A new boot: the boot clock says nothing of the time between; never back.
        {"a reboot, the system clock right", {{Reading(kT + 7200, 30, "b"), kT + 7200}}},
        {"a reboot, the system clock behind",
         {{Reading(kT - 3600, 30, "b"), kT}, {Reading(kT - 3500, 130, "b"), kT + 100}}},
        {"a reboot, then the clock set forward",
         {{Reading(kT + 10, 30, "b"), kT + 10}, {Reading(kT + 86400, 40, "b"), kT + 20}}},
        // A boot clock that runs back is no boot clock of the mark's boot.
        {"boot seconds running back", {{Reading(kT + 50, 90, "a"), kT + 50}, {Reading(kT - 50, 95, "a"), kT + 55}}},
        // Unknown boots are not taken for one another.
        {"no boot id now", {{Reading(kT - 3600, 160, ""), kT}, {Reading(kT + 300, 170, ""), kT + 300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRealClock clock(Reading(kT, 100, "a"));
        int n = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(++n);
            EXPECT_EQ(clock.Advance(step.reading), step.time);
            EXPECT_EQ(clock.GetTime(), step.time);
            // A time of day told to a person is the system clock's of the reading.
            EXPECT_EQ(clock.ToWall(step.time + 600), step.reading.nWall + 600);
            // Carried through its mark, as a new run reads it.
            CRealClock carried(Reading(0, 0, "x"));
            ASSERT_TRUE(carried.Parse(clock.Format())) << clock.Format().GetBuffer();
            EXPECT_STREQ(carried.Format().GetBuffer(), clock.Format().GetBuffer());
            clock = carried;
        }
    }
}

TEST(RealClock, AMarkIsReadOnlyWhenItIsOne) {
    struct Case {
        const char* mark;
        bool read;
        std::int64_t time;  // after Advance to a reading of boot "a", second 200, system clock kT
    } cases[] = {
        {"1699990000 100 a", true, 1699990100},
        {"1699990000 100", true, kT},            // of no known boot: the system clock, being later
        {"1800000000 100 b", true, 1800000000},  // another boot, ahead: never back
        {"", false, kT},
        {"tomorrow", false, kT},
        {"1699990000", false, kT},
        {"1699990000 -5 a", false, kT},
        // Numbers no clock holds (a damaged line): none, and nothing overflows.
        {"9223372036854775807 100 a", false, kT},
        {"-9223372036854775808 100 a", false, kT},
        {"99999999999999999999999 100 a", false, kT},
        {"1699990000 9223372036854775807 a", false, kT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark);
        CRealClock clock(Reading(kT, 200, "a"));
        EXPECT_EQ(clock.Parse(c.mark), c.read);
        EXPECT_EQ(clock.Advance(Reading(kT, 200, "a")), c.time);
    }
}

TEST(RealClock, TheMachinesClocksAreRead) {
    CClockReading first = CClockReading::Now();
    EXPECT_GT(first.nWall, kT);
    EXPECT_GE(first.nBoot, 0);
    EXPECT_LE(first.nBoot, CClockReading::BootSeconds());
    // The same boot for the process' whole life.
    EXPECT_STREQ(CClockReading::Now().strBootId.GetBuffer(), first.strBootId.GetBuffer());
    CRealClock clock(first);
    EXPECT_TRUE(first.strBootId.IsEmpty() || clock.IsOfBoot(CClockReading::Now()));
    EXPECT_GE(clock.Advance(CClockReading::Now()), first.nWall);
}

}  // namespace
