// The delivery agent's real clock over stops and starts: carried within a boot whatever the
// system clock did meanwhile, marked anew when the file is missing, damaged or of another boot.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>
#include <climits>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AgentClock.h"
#include "MailAges.h"

namespace {

constexpr std::int64_t kT = 1700000000;

// A folder of its own holding the clock's file, removed at the end.
struct ClockFile {
    char folder[32] = "/tmp/agentclock-XXXXXX";
    std::string path = std::string(::mkdtemp(folder) != nullptr ? folder : "/nonexistent") + "/agentclock";
    ~ClockFile() {
        std::remove(path.c_str());
        ::rmdir(folder);
    }
};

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
        {"a damaged list of steps back", "1699989000 4800 a behind 60 x", kT - 3 * 3600, "1699989000 4800 a behind 60 x"},
    };
    ClockFile file;
    const std::string& path = file.path;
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
}

// One run sees the clock set back and takes mails born then; the clock is set right and the
// agent started again: each mail is aged by the time it really waited, not by the step.
TEST(AgentClock, AMailDatedWhileTheClockWasBackIsAgedByRealTimeAfterAStart) {
    constexpr std::int64_t kStep = 3 * 3600, kYear = 365 * 86400;
    struct Sighting {
        std::int64_t wall, boot;  // the first start is at kT, boot second 5000
    };
    const std::vector<Sighting> back = {{kT + 100 - kStep, 5100}};
    // Set back a year for a moment, then 3 hours.
    const std::vector<Sighting> twice = {{kT + 10 - kYear, 5010}, {kT + 100 - kStep, 5100}};
    struct Case {
        const char* name;
        std::vector<Sighting> seen;
        std::int64_t fileTime;  // the system clock when the mail was born
        const char* boot;       // the boot of the second start
        std::int64_t age;       // at the second start, 2000 seconds after the first
    } cases[] = {
        {"born while the clock was back", back, kT + 100 - kStep, "a", 1900},
        // A step back long over cuts nothing.
        {"born after the clock was set right", back, kT + 1500, "a", 500},
        {"born before the step, dated after what the clock showed then", back, kT - 600, "a", 2600},
        // Another boot tells nothing of the step: the system clock counts.
        {"another boot", back, kT + 100 - kStep, "b", 1900 + kStep},
        // The larger step counts only for what was dated no later than it.
        {"born between two steps", twice, kT - 20000, "a", 22000 - kStep},
        {"born while set back a year", twice, kT + 10 - kYear, "a", 1990},
    };
    ClockFile file;
    const std::string& path = file.path;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        {
            CAgentClock clock;
            CMailAges ages;
            std::int64_t real = clock.Start(path.c_str(), KVL::CClockReading{kT, 5000, "a"});
            ages.SetRealClock(real - 5000, &clock);
            int n = 0;
            for (const Sighting& s : c.seen) ages.BornAt(("m" + std::to_string(++n)).c_str(), s.wall, s.wall, s.boot);
        }
        CAgentClock clock;
        CMailAges ages;
        std::int64_t boot = c.boot[0] == 'a' ? 7000 : 300;
        std::int64_t real = clock.Start(path.c_str(), KVL::CClockReading{kT + 2000, boot, c.boot});
        ages.SetRealClock(real - boot, &clock);
        EXPECT_EQ(boot - ages.BornAt("a.eml", c.fileTime, kT + 2000, boot), c.age);
    }
}

// Steps back seen one after another are kept as far as they matter and bounded: each mail
// counts the largest seen at its time or later.
TEST(AgentClock, StepsBackAreMergedAndBounded) {
    ClockFile file;
    const std::string& path = file.path;
    // A boot id as long as one in a time namespace, so that the line is at its longest.
    const char* boot = "661c9073-ff68-406f-91b9-282e3bf8df80+1234567";
    CAgentClock clock;
    clock.Start(path.c_str(), KVL::CClockReading{kT, 5000, boot});
    // A clock kept 2 hours back, seen at each mail (a second off now and then): one step.
    for (int i = 0; i < 100; ++i) clock.Saw(kT - 7200 + 60 * i, kT + 60 * i + (i % 3 == 0 ? 1 : 0));
    EXPECT_EQ(clock.MostAge(kT - 7200, kT + 8000), 7999);  // the larger reading counts
    EXPECT_EQ(clock.MostAge(kT - 7200 + 60 * 99, kT + 8000), 7999 - 60 * 99);
    // Drift is no step.
    clock.Saw(kT + 20000, kT + 20000 + CAgentClock::kDrift);
    EXPECT_EQ(clock.MostAge(kT + 20000, kT + 30000), INT64_MAX);
    // Twenty steps, each smaller and later: bounded, never less than any seen at a time.
    auto step = [](int i) { return std::int64_t{1000000000} - 40000000 * i; };
    for (int i = 0; i < 20; ++i) clock.Saw(kT + 40000 + 1000 * i, kT + 40000 + 1000 * i + step(i));
    // The same after a start: the file holds them all.
    CAgentClock started;
    EXPECT_EQ(started.Start(path.c_str(), KVL::CClockReading{kT + 60000, 65000, boot}), kT + 60000);
    for (const CAgentClock* c : {&clock, &started})
        for (int i = 0; i < 20; ++i) {
            std::int64_t born = kT + 40000 + 1000 * i;
            EXPECT_LE(c->MostAge(born, born + 500000), 500000 - step(i)) << i;
        }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_LE(std::count(line.begin(), line.end(), ' '), 3 + 2 * static_cast<long>(CAgentClock::kMostSteps)) << line;
}

}  // namespace
