// The ages of outgoing mails: their file's age when first taken, then real time only,
// whatever the system clock does; another mail under a name starts anew.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MailAges.h"

namespace {

constexpr std::int64_t kT = 1700000000;  // the system clock when the agent first takes the mail
constexpr std::int64_t kBoot = 5000;

TEST(MailAges, AMailAgesByRealTimeOnly) {
    struct Take {
        std::int64_t fileTime;  // the mail file's time
        std::int64_t wall;      // the system clock then
        std::int64_t boot;      // the boot clock then
        std::int64_t age;
    };
    struct Case {
        const char* name;
        std::vector<Take> takes;
    } cases[] = {
        {"queued 10 minutes before, the clock right",
         {{kT - 600, kT, kBoot, 600}, {kT - 600, kT + 300, kBoot + 300, 900}}},
        {"the clock stepped forward 3 hours between tries",
         {{kT - 600, kT, kBoot, 600}, {kT - 600, kT + 3 * 3600 + 60, kBoot + 60, 660}}},
        {"the clock set back a day between tries",
         {{kT - 600, kT, kBoot, 600}, {kT - 600, kT - 86400 + 60, kBoot + 60, 660}}},
        // A file dated ahead of the clock (written before it was set back) has waited nothing.
        {"a file dated ahead", {{kT + 3600, kT, kBoot, 0}, {kT + 3600, kT + 60, kBoot + 60, 60}}},
        // A new file under the name is a new mail.
        {"another file under the name", {{kT - 600, kT, kBoot, 600}, {kT + 100, kT + 120, kBoot + 120, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMailAges ages;
        int n = 0;
        for (const Take& take : c.takes) {
            SCOPED_TRACE(++n);
            EXPECT_EQ(take.boot - ages.BornAt("a.eml", take.fileTime, take.wall, take.boot), take.age);
        }
    }
}

TEST(MailAges, AMailFirstTakenAfterAStartIsAgedNoMoreThanByTheRealClock) {
    // The agent started again at boot second kBoot; its real clock, carried from its
    // earlier start, says real; the system clock says kT.
    struct Case {
        const char* name;
        std::int64_t real;
        std::int64_t fileTime;
        std::int64_t age;
    } cases[] = {
        {"the clock right", kT, kT - 600, 600},
        {"set forward 3 hours while the agent was stopped", kT - 3 * 3600, kT - 3 * 3600 - 600, 600},
        // Queued after the step: it has waited nothing that the real clock saw.
        {"queued after a step forward", kT - 3 * 3600, kT - 60, 0},
        // Set back: the system clock counts, as it does without the real clock.
        {"set back an hour", kT + 3600, kT - 600, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMailAges ages;
        ages.SetRealClock(c.real - kBoot);
        EXPECT_EQ(kBoot - ages.BornAt("a.eml", c.fileTime, kT, kBoot), c.age);
        // Taken again later: real time counts on.
        EXPECT_EQ(kBoot + 60 - ages.BornAt("a.eml", c.fileTime, kT + 7200, kBoot + 60), c.age + 60);
    }
}

TEST(MailAges, MailsThatLeftOrWereNotTakenForADayAreForgotten) {
    CMailAges ages;
    ages.BornAt("sent.eml", kT - 60, kT, kBoot);
    ages.Forget("sent.eml");
    EXPECT_EQ(ages.GetCount(), 0u);
    // Files removed by hand: dropped once the list has grown, the ones still taken kept.
    for (int i = 0; i < 1022; ++i) ages.BornAt(("old" + std::to_string(i)).c_str(), kT, kT, kBoot);
    ages.BornAt("waiting.eml", kT - 60, kT, kBoot);
    const std::int64_t later = kBoot + CMailAges::kForgetAfter + 1;
    ages.BornAt("waiting.eml", kT - 60, kT + 10, later - 10);
    EXPECT_EQ(ages.GetCount(), 1023u);
    ages.BornAt("new.eml", kT, kT + 20, later);
    EXPECT_EQ(ages.GetCount(), 2u);
    EXPECT_EQ(later - ages.BornAt("waiting.eml", kT - 60, kT + 20, later), CMailAges::kForgetAfter + 61);
}

}  // namespace
