// The delivery agent's real clock over stops and starts: carried within a boot whatever the
// system clock did meanwhile, marked anew when the file is missing, damaged or of another boot.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AgentClock.h"
#include "MailAges.h"

namespace {

constexpr std::int64_t kT = 1700000000;

TEST(AgentClock, CarriesItsMarkWithinABootAndMarksAnewOtherwise) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: none; "fifo": a FIFO, which holds nothing up
        std::int64_t time;  // at a reading of boot "a", second 5000, system clock kT
        const char* kept;   // the file's line afterwards
    } cases[] = {
        {"no file", nullptr, kT, "1700000000 5000 a"},
        {"the clock set forward 3 hours since the mark", "1699989000 4800 a", kT - 3 * 3600, "1699989000 4800 a"},
        {"another boot, the mark behind", "1699988000 4800 b", kT, "1700000000 5000 a"},
        {"another boot, the mark ahead", "1700003600 4800 b", kT + 3600, "1700003600 5000 a"},
        {"damaged", "tomorrow", kT, "1700000000 5000 a"},
        {"huge numbers", "99999999999999999999 1 a", kT, "1700000000 5000 a"},
        {"far behind the system clock", "1000 4800 a", kT, "1700000000 5000 a"},
        {"a FIFO at the name", "fifo", kT, "1700000000 5000 a"},
    };
    char folder[] = "/tmp/agentclock-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/agentclock";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        if (c.file != nullptr && std::string(c.file) == "fifo") ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else if (c.file != nullptr) std::ofstream(path) << c.file << "\n";
        EXPECT_EQ(CAgentClock().Start(path.c_str(), KVL::CClockReading{kT, 5000, "a"}), c.time);
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, c.kept);
    }
    std::remove(path.c_str());
    ::rmdir(folder);
}

// One run with the clock set back 3 hours takes mails born then; the clock is set right and
// the agent started again: each mail is aged by the time it really waited, not by the step.
TEST(AgentClock, AMailDatedWhileTheClockWasBackIsAgedByRealTimeAfterAStart) {
    constexpr std::int64_t kStep = 3 * 3600;
    struct Case {
        const char* name;
        std::int64_t fileTime;  // the system clock when the mail was born
        const char* boot;       // the boot of the second start
        std::int64_t age;       // at the second start, 2000 seconds after the first
    } cases[] = {
        // Born 100 s after the first start, with the clock back.
        {"born while the clock was back", kT + 100 - kStep, "a", 1900},
        // Born after the clock was set right: a step back long over cuts nothing.
        {"born after the clock was set right", kT + 1500, "a", 500},
        // Born before the first start, its time beyond the clock shown while back: as before.
        {"born before the step", kT - 600, "a", 2600},
        // Another boot tells nothing of the step: the system clock counts.
        {"another boot", kT + 100 - kStep, "b", 2000 + kStep - 100},
    };
    char folder[] = "/tmp/agentclock-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/agentclock";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        {
            CAgentClock clock;
            CMailAges ages;
            std::int64_t real = clock.Start(path.c_str(), KVL::CClockReading{kT, 5000, "a"});
            ages.SetRealClock(real - 5000, &clock);
            // Set back: a mail born then is taken at once, then the agent stops.
            ages.BornAt("back.eml", kT + 100 - kStep, kT + 100 - kStep, 5100);
        }
        CAgentClock clock;
        CMailAges ages;
        std::int64_t boot = c.boot[0] == 'a' ? 7000 : 300;
        std::int64_t real = clock.Start(path.c_str(), KVL::CClockReading{kT + 2000, boot, c.boot});
        ages.SetRealClock(real - boot, &clock);
        EXPECT_EQ(boot - ages.BornAt("a.eml", c.fileTime, kT + 2000, boot), c.age);
    }
    std::remove(path.c_str());
    ::rmdir(folder);
}

}  // namespace
