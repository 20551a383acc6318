// The ages of outgoing mails: their file's age when first taken, then real time only,
// whatever the system clock does; another mail under a name starts anew.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MailAges.h"
#include "kvl/CDirectory.h"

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

KVL::CClockReading Clocks(std::int64_t wall, std::int64_t boot, const char* id) {
    KVL::CClockReading clocks;
    clocks.nWall = wall;
    clocks.nBoot = boot;
    clocks.strBootId = id;
    return clocks;
}

TEST(MailAges, AStopAndStartCarriesEachAgeOnByRealTime) {
    char pattern[] = "/tmp/mailagestest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/outgoingages";
    // Taken 600 s after it was queued; saved 60 s later at boot second kBoot + 60 of "b1".
    struct Case {
        const char* what;
        std::int64_t wall, boot;
        const char* id;
        std::int64_t age;
    } cases[] = {
        {"the clock stepped forward 3 hours while stopped", kT + 3 * 3600 + 90, kBoot + 90, "b1", 690},
        {"the clock set back a day while stopped", kT - 86400, kBoot + 90, "b1", 690},
        {"an hour of real time while the clock stood", kT + 60, kBoot + 3660, "b1", 4260},
        {"another boot: the system clock", kT + 3660, 30, "b2", 4260},
        {"another boot, the clock behind the save", kT - 3600, 30, "b2", 660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMailAges before;
        before.BornAt("a.eml", kT - 600, kT, kBoot);
        ASSERT_TRUE(before.Save(path, Clocks(kT + 60, kBoot + 60, "b1")));
        CMailAges after;
        EXPECT_EQ(after.Load(path, Clocks(c.wall, c.boot, "")), 1u) << "boot ids are compared by the reading";
        CMailAges ages;
        ASSERT_EQ(ages.Load(path, Clocks(c.wall, c.boot, c.id)), 1u);
        EXPECT_EQ(c.boot - ages.BornAt("a.eml", kT - 600, c.wall, c.boot), c.age);
        EXPECT_EQ(c.boot - ages.BornAt("b.eml", kT - 600, c.wall, c.boot), std::max<std::int64_t>(c.wall - kT + 600, 0))
            << "unknown: its file's age";
    }
    // A file of another time under the name is another mail; lines of another form and a
    // file without the clocks of its save are passed over; a save of none leaves no file.
    {
        std::ofstream(path) << "# clock " << kT << " " << kBoot << " b1\n"
                            << "100 " << kT << " a.eml\n-5 " << kT << " neg.eml\n100 x b.eml\n100 " << kT
                            << " sub/c.eml\n100 " << kT << " \n" << std::string(600, '7') << "\n100 " << kT
                            << " d e.eml\n";
        CMailAges ages;
        EXPECT_EQ(ages.Load(path, Clocks(kT, kBoot, "b1")), 2u);
        EXPECT_EQ(kBoot - ages.BornAt("a.eml", kT - 50, kT, kBoot), 50);
        EXPECT_EQ(kBoot - ages.BornAt("d e.eml", kT, kT, kBoot), 100);
    }
    std::ofstream(path) << "100 " << kT << " a.eml\n";
    CMailAges unmarked;
    EXPECT_EQ(unmarked.Load(path, Clocks(kT, kBoot, "b1")), 0u);
    EXPECT_TRUE(CMailAges().Save(path, Clocks(kT, kBoot, "b1")));
    EXPECT_FALSE(std::ifstream(path).good());
    KVL::CDirectory::Delete(pattern);
}

}  // namespace
