// The record of automatic answers: how often one address is answered within a window, the
// answers of the hour to anyone, what a new run reads back, and the bound on its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "../kvl/LockHolder.h"
#include "BootClock.h"
#include "MailFolder.h"
#include "common/AnswerRecord.h"
#include "kvl/CFolderLock.h"

using Result = CAnswerRecord::Result;

class AnswerRecordTest : public MailFolderTest {
protected:
    std::string Path() const { return PathOf("answered"); }
    // A new object per call: what counts is what the file holds, as for a new run.
    Result Take(const CAnswerLimits& limits, const char* address, std::int64_t now, const char* also = nullptr,
                bool failure = false, int maxEntries = CAnswerRecord::kMaxEntries) {
        return CAnswerRecord(Path().c_str(), limits, maxEntries).Take(address, failure, CRecordClock(now), also);
    }
};

TEST_F(AnswerRecordTest, AnswersAndFailuresPerWindowSurviveANewRun) {
    const CAnswerLimits limits{86400, 3, 1};
    const std::int64_t t = 1700000000;
    struct Step {
        const char* address;
        bool failure;
        std::int64_t now;
        Result result;
    } steps[] = {
        {"zoe@example.test", true, t, Result::granted},
        // One failure a window, in any letter case of the address.
        {"ZOE@Example.Test", true, t + 1, Result::addressDone},
        {"zoe@example.test", false, t + 2, Result::granted},
        {"zoe@example.test", false, t + 3, Result::granted},
        // The window's answers are used up.
        {"zoe@example.test", false, t + 4, Result::addressDone},
        // Another spelling is the same sender: a detail, a dot after the domain.
        {"zoe+loop7@example.test.", false, t + 4, Result::addressDone},
        // Another address has its own count.
        {"ann@example.test", true, t + 5, Result::granted},
        // A new window starts once the first answer's window has ended.
        {"zoe@example.test", true, t + 86400, Result::granted},
        {"", false, t, Result::addressDone},
    };
    for (const auto& s : steps)
        EXPECT_EQ(Take(limits, s.address, s.now, nullptr, s.failure), s.result) << s.address << " at " << s.now - t;
    // Written whole through a temporary file that is gone afterwards.
    struct stat st {};
    EXPECT_NE(::stat((Path() + ".tmp").c_str(), &st), 0);
}

TEST_F(AnswerRecordTest, AClockSetBackKeepsEveryWindowAndCount) {
    // A record as a run left it at t: the hour's answers used up, a loop partner that had
    // its answers a minute before, 50 other askers, a refusal logged. The clock is then
    // found minutes or days behind: every window is still open, nobody is answered, no
    // entry goes, and the refused asker is not logged twice.
    const std::int64_t t = 1700000000;
    struct Kind {
        const char* name;
        CAnswerLimits limits;
        const char* partnerCount;
    } kinds[] = {
        {"replies", {7 * 86400, 1, 1, 50}, " 1 0\n"},
        {"list answers", {86400, 5, 1, 50}, " 5 1\n"},
    };
    struct Case {
        const char* name;
        std::int64_t back;
        const char* address;
        bool failure;
        Result result;
    } cases[] = {
        {"a new asker, 20 minutes back", 20 * 60, "new@remote.test", false, Result::allDone},
        {"the loop partner, 20 minutes back", 20 * 60, "partner@remote.test", true, Result::addressDone},
        {"the refused asker again, 20 minutes back", 20 * 60, "late@remote.test", false, Result::allDone},
        {"the loop partner, 2 hours back", 2 * 3600, "Partner+2@remote.test", true, Result::addressDone},
        {"a new asker, 3 days back", 3 * 86400, "new@remote.test", false, Result::allDone},
    };
    for (const Kind& kind : kinds) {
        std::string record = "all askers: " + std::to_string(t - 3000) + " 50 0\n" + "partner@remote.test: " +
                             std::to_string(t - 60) + kind.partnerCount + "refused late@remote.test: " +
                             std::to_string(t - 10) + " 1 0\n";
        for (int i = 0; i < 50; ++i)
            record += "s" + std::to_string(i) + "@remote.test: " + std::to_string(t - 3000 + i) + " 1 0\n";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            Write("answered", record);
            const std::int64_t now = t - c.back;
            int logged = m_log->Count("none to <late@remote.test>");
            CAnswerRecord answers(Path().c_str(), kind.limits);
            EXPECT_EQ(answers.Take(c.address, c.failure, CRecordClock(now)), c.result);
            // An hour that started later than the clock counts from the run that found it.
            const std::int64_t hour = std::min(t - 3000, now);
            if (c.result == Result::allDone) {
                EXPECT_EQ(answers.GetReopening(), hour + CAnswerRecord::kHour);
            }
            EXPECT_EQ(m_log->Count("none to <late@remote.test>"), logged);
            std::string text = Read("answered");
            EXPECT_NE(text.find("all askers: " + std::to_string(hour) + " 50 0\n"), std::string::npos) << text;
            EXPECT_NE(text.find("partner@remote.test: " + std::to_string(now) + kind.partnerCount), std::string::npos);
            for (const char* key : {"refused late@remote.test: ", "s0@remote.test: ", "s49@remote.test: "})
                EXPECT_NE(text.find(key), std::string::npos) << key;
            // Later runs, with the clock still behind, hold the same.
            EXPECT_EQ(Take(kind.limits, "partner@remote.test", now + 1, nullptr, true), Result::addressDone);
            EXPECT_EQ(Take(kind.limits, "other@remote.test", now + 2), Result::allDone);
        }
        // A record without its own clock (or after a reboot) has only the system clock to go
        // by: set forward, it ends the windows as time passing does, and the partner's
        // window with them.
        Write("answered", record);
        EXPECT_EQ(Take(kind.limits, "new@remote.test", t - 3000 + 3600), Result::granted) << kind.name;
        EXPECT_EQ(Take(kind.limits, "partner@remote.test", t - 60 + kind.limits.nPeriodSeconds, nullptr, true),
                  Result::granted)
            << kind.name;
    }
}

TEST_F(AnswerRecordTest, AWindowEndsAfterItsLengthOfRealTimeWhateverTheClockDid) {
    // The hour's answers used up and a loop partner answered, in a record that keeps its own
    // clock. Runs in the same boot then find the system clock set back, set right, set
    // forward: only the boot clock's seconds end a window, and no entry goes before.
    const std::int64_t t = 1700000000;
    const std::int64_t boot = 1000;
    struct Kind {
        const char* name;
        CAnswerLimits limits;
    } kinds[] = {
        {"replies", {7 * 86400, 1, 1, 2}},
        {"list answers", {86400, 1, 1, 2}},
    };
    for (const Kind& kind : kinds) {
        const std::int64_t period = kind.limits.nPeriodSeconds;
        struct Run {
            const char* name;
            std::int64_t wall;
            std::int64_t seconds;  // since the first answer, on the boot clock
            const char* address;
            Result result;
        } runs[] = {
            {"set back an hour, 10 minutes on", t + 600 - 3600, 600, "new1@remote.test", Result::allDone},
            {"set right again", t + 660, 660, "new2@remote.test", Result::allDone},
            {"the partner, set back 8 days", t + 700 - 8 * 86400, 700, "partner@remote.test", Result::addressDone},
            {"set forward a day", t + 86400, 720, "new3@remote.test", Result::allDone},
            {"the partner, set forward past its window", t + period + 60, 740, "partner@remote.test",
             Result::addressDone},
            {"swinging back", t + 760 - 3600, 760, "new4@remote.test", Result::allDone},
            {"an hour of real time, the clock behind", t + 3601 - 3600, 3601, "new5@remote.test", Result::granted},
            {"the partner's window of real time, the clock behind", t - 86400, period + 1, "partner@remote.test",
             Result::granted},
        };
        ::unlink(Path().c_str());
        const std::pair<const char*, int> first[] = {{"partner@remote.test", 0}, {"other@remote.test", 1}};
        for (const auto& [address, seconds] : first)
            ASSERT_EQ(CAnswerRecord(Path().c_str(), kind.limits)
                          .Take(address, false, ClockInOneBoot(t + seconds, boot + seconds)),
                      Result::granted);
        for (const Run& run : runs) {
            SCOPED_TRACE(std::string(kind.name) + ": " + run.name);
            CAnswerRecord record(Path().c_str(), kind.limits);
            EXPECT_EQ(record.Take(run.address, false, ClockInOneBoot(run.wall, boot + run.seconds)), run.result);
            // Told on the system clock of the run: the real time left of the hour from now.
            if (run.result == Result::allDone) {
                EXPECT_EQ(record.GetReopening(), run.wall + 3600 - run.seconds);
            }
            std::string text = Read("answered");
            if (run.result != Result::granted) {
                EXPECT_NE(text.find("all askers: " + std::to_string(t) + " 2 0\n"), std::string::npos) << text;
                for (const char* key : {"partner@remote.test: ", "other@remote.test: "})
                    EXPECT_NE(text.find(key), std::string::npos) << key;
            }
            // The record's clock is one line of its own, counted nowhere.
            EXPECT_EQ(text.find("record clock: "), text.rfind("record clock: "));
            EXPECT_NE(text.find("record clock: "), std::string::npos) << text;
        }
    }
}

TEST_F(AnswerRecordTest, TheSecondAddressOfAMailCountsWithTheFirst) {
    const CAnswerLimits limits{86400, 1, 1};
    const std::int64_t t = 1700000000;
    ASSERT_EQ(Take(limits, "bounce-1@remote.test", t, "bot@remote.test"), Result::granted);
    // A new envelope sender with the same From gets nothing, nor the other way round.
    EXPECT_EQ(Take(limits, "bounce-2@remote.test", t + 1, "bot@remote.test"), Result::addressDone);
    EXPECT_EQ(Take(limits, "bounce-1@remote.test", t + 2, "other@remote.test"), Result::addressDone);
    EXPECT_EQ(Take(limits, "ann@remote.test", t + 3, ""), Result::granted);
    EXPECT_EQ(AddressRecordKey(" Zoe+X@Example.Test. "), "zoe@example.test");
    EXPECT_EQ(AddressRecordKey("+x@example.test"), "+x@example.test");
}

TEST_F(AnswerRecordTest, AddressesThatCouldBreakALineAreCountedAllTheSame) {
    // A comment sign, the separator, quotes, blanks, control bytes or a great length in an
    // address must neither lose its count nor reach the file as they are.
    const CAnswerLimits limits{86400, 1, 1};
    const std::int64_t t = 1700000000;
    const std::string kinds[] = {"a#b@remote.test", "a:b@remote.test", "\"a b\"@remote.test",
                                 "\"a:\\\"b\"@remote.test", "a\rb@remote.test", std::string(5000, 'x') + "@r.test"};
    for (const std::string& address : kinds) {
        ASSERT_EQ(Take(limits, address.c_str(), t), Result::granted) << address.substr(0, 20);
        EXPECT_EQ(Take(limits, address.c_str(), t + 1), Result::addressDone) << address.substr(0, 20);
    }
    std::string text = Read("answered");
    for (const std::string& address : kinds) EXPECT_EQ(text.find(address), std::string::npos);
    EXPECT_LT(text.size(), 1000u);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(AnswerRecordTest, StaysBoundedAndDropsEndedWindows) {
    const CAnswerLimits limits{1000, 1, 1};
    const std::int64_t t = 1700000000;
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(Take(limits, ("a" + std::to_string(i) + "@x.test").c_str(), t + i, nullptr, false, 20),
                  Result::granted);
    std::string text = Read("answered");
    int lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_LE(lines, 20 + 1);  // and the line of the record's clock
    // The newest stay; the oldest went first.
    EXPECT_NE(text.find("a59@x.test"), std::string::npos);
    EXPECT_EQ(text.find("a0@x.test:"), std::string::npos);
    // Once the windows have ended, the next save keeps only the new entry.
    ASSERT_EQ(Take(limits, "b@x.test", t + 5000, nullptr, false, 20), Result::granted);
    EXPECT_EQ(Read("answered").find("a59@x.test"), std::string::npos);
    EXPECT_NE(Read("answered").find("b@x.test"), std::string::npos);
}

TEST_F(AnswerRecordTest, AFullRecordKeepsTheAddressesThatUsedUpTheirAnswers) {
    // A loop partner that had all its answers first must not be pushed out by newer askers,
    // or it would be answered again.
    const CAnswerLimits limits{86400, 2, 1};
    const std::int64_t t = 1700000000;
    ASSERT_EQ(Take(limits, "partner@remote.test", t, nullptr, false, 3), Result::granted);
    ASSERT_EQ(Take(limits, "partner@remote.test", t + 1, nullptr, false, 3), Result::granted);
    ASSERT_EQ(Take(limits, "failed@remote.test", t + 2, nullptr, true, 3), Result::granted);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(Take(limits, ("new" + std::to_string(i) + "@remote.test").c_str(), t + 3 + i, nullptr, false, 3),
                  Result::granted);
    EXPECT_EQ(Take(limits, "partner@remote.test", t + 20, nullptr, false, 3), Result::addressDone);
    EXPECT_EQ(Take(limits, "failed@remote.test", t + 21, nullptr, true, 3), Result::addressDone);
}

TEST_F(AnswerRecordTest, AnHourHoldsSoManyAnswersToAnyoneAndEachRefusedAddressIsLoggedOnce) {
    // A responder that answers from a new address each time gets perHour answers, then
    // nobody is answered until the hour ends.
    const CAnswerLimits limits{7 * 86400, 1, 1, 4};
    const std::int64_t t = 1700000000;
    auto logged = [this](const std::string& address) {
        return m_log->Count("answers went out within the hour, none to <" + address + ">; answers go out again at");
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(Take(limits, ("bot" + std::to_string(i) + "@remote.test").c_str(), t + i), Result::granted);
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(Take(limits, ("bot" + std::to_string(i) + "@remote.test").c_str(), t + i), Result::allDone);
    // A sender that had its answer is still told apart from the closed hour.
    EXPECT_EQ(Take(limits, "bot0@remote.test", t + 11), Result::addressDone);
    // Each refused sender is logged once, however often it writes within the hour, in any
    // spelling of its address.
    EXPECT_EQ(Take(limits, "BOT4+x@remote.test", t + 12), Result::allDone);
    CAnswerRecord record(Path().c_str(), limits);
    EXPECT_EQ(record.Take("bot4@remote.test", false, CRecordClock(t + 3599)), Result::allDone);
    EXPECT_EQ(record.GetReopening(), t + 3600);
    for (int i = 4; i < 10; ++i) EXPECT_EQ(logged("bot" + std::to_string(i) + "@remote.test"), 1) << i;
    EXPECT_EQ(logged("bot0@remote.test"), 0);
    // The next hour opens again: a refused sender that writes again is answered; once the
    // hour is used up, a sender refused before is logged again, in its new hour. A full
    // record keeps the hour's line.
    EXPECT_EQ(Take(limits, "bot4@remote.test", t + 3600, nullptr, false, 2), Result::granted);
    for (int i = 1; i < 4; ++i)
        ASSERT_EQ(Take(limits, ("next" + std::to_string(i) + "@remote.test").c_str(), t + 3600 + i, nullptr, false,
                       2),
                  Result::granted);
    EXPECT_EQ(Take(limits, "bot5@remote.test", t + 3610, nullptr, false, 2), Result::allDone);
    EXPECT_EQ(logged("bot5@remote.test"), 2);
}

TEST_F(AnswerRecordTest, AnAnswerNotSentAfterAllIsGivenBackWithinItsWindow) {
    // An answer granted whose file could not be written is tried again later: the record
    // must not refuse that try for the answer that never went out.
    const CAnswerLimits limits{86400, 1, 1, 2};
    const std::int64_t t = 1700000000;
    auto giveBack = [&](const char* address, std::int64_t now, const char* also = nullptr, bool failure = false) {
        return CAnswerRecord(Path().c_str(), limits).GiveBack(address, failure, CRecordClock(now), also);
    };
    ASSERT_EQ(Take(limits, "zoe@remote.test", t, "bot@remote.test", true), Result::granted);
    ASSERT_EQ(Take(limits, "Zoe@Remote.Test", t + 1, nullptr, true), Result::addressDone);
    EXPECT_TRUE(giveBack("zoe@remote.test", t + 2, "bot@remote.test", true));
    // Both addresses and the answers of the hour are free again, the failure mark too.
    EXPECT_EQ(Take(limits, "bot@remote.test", t + 3, "zoe@remote.test", true), Result::granted);
    ASSERT_EQ(Take(limits, "ann@remote.test", t + 4), Result::granted);
    EXPECT_EQ(Take(limits, "bob@remote.test", t + 5), Result::allDone);
    EXPECT_TRUE(giveBack("ann@remote.test", t + 6));
    EXPECT_EQ(Take(limits, "bob@remote.test", t + 7), Result::granted);
    // Given back once, counted once: a second give-back takes nothing below nothing, nor
    // from the hour's answers.
    EXPECT_TRUE(giveBack("ann@remote.test", t + 8));
    EXPECT_EQ(Take(limits, "carl@remote.test", t + 9), Result::allDone);
    EXPECT_TRUE(giveBack("", t + 10));
}

TEST_F(AnswerRecordTest, RefusedAddressesOfAFloodGoBeforeTheAddressesStillCounted) {
    // Past the hour's answers a flood of new addresses fills the record with refusals; the
    // addresses that still count their answers stay, so no asker starts afresh.
    const CAnswerLimits limits{86400, 2, 1, 2};
    const std::int64_t t = 1700000000;
    ASSERT_EQ(Take(limits, "asker@remote.test", t, nullptr, false, 5), Result::granted);
    ASSERT_EQ(Take(limits, "other@remote.test", t + 1, nullptr, false, 5), Result::granted);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(Take(limits, ("new" + std::to_string(i) + "@remote.test").c_str(), t + 2 + i, nullptr, false, 5),
                  Result::allDone);
    std::string text = Read("answered");
    EXPECT_NE(text.find("asker@remote.test:"), std::string::npos);
    EXPECT_NE(text.find("other@remote.test:"), std::string::npos);
    EXPECT_NE(text.find("new49@remote.test"), std::string::npos);
    EXPECT_EQ(text.find("new0@remote.test"), std::string::npos);
}

TEST_F(AnswerRecordTest, TheHourlyLimitSettingTakesNumbersAndZeroForNone) {
    struct Case {
        const char* line;  // null: the key is missing
        int perHour;
    } cases[] = {
        {nullptr, kDefaultAnswersPerHour}, {"Max: 7", 7}, {"Max:  120 ", 120}, {"Max: 0", 0},
        // A slip of the pen keeps the guard.
        {"Max:", kDefaultAnswersPerHour}, {"Max: -3", kDefaultAnswersPerHour}, {"Max: 10x", kDefaultAnswersPerHour},
        {"Max: none", kDefaultAnswersPerHour}, {"Max: 99999999999", kDefaultAnswersPerHour},
    };
    for (const auto& c : cases) {
        KVL::CConfigFile settings;
        ASSERT_TRUE(settings.LoadText(c.line != nullptr ? c.line : "Other: 1"));
        int warnings = m_log->Count("is no whole number from 0 on", 4);
        EXPECT_EQ(ReadAnswersPerHour(settings, "Max"), c.perHour) << (c.line != nullptr ? c.line : "missing");
        // A slip is told, so that whoever wrote it learns that the default holds.
        bool slip = c.line != nullptr && c.perHour == kDefaultAnswersPerHour;
        EXPECT_EQ(m_log->Count("is no whole number from 0 on", 4), warnings + (slip ? 1 : 0))
            << (c.line != nullptr ? c.line : "missing");
    }
    // With none, a new address is always answered.
    const CAnswerLimits limits{7 * 86400, 1, 1, 0};
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(Take(limits, ("s" + std::to_string(i) + "@remote.test").c_str(), 1700000000 + i), Result::granted);
}

// The delivery agent holds the account folder while it stores a mail (its spam filter runs
// under that lock), and another agent may follow at once: the record beside the mails is
// still had at once, so no answer waits for deliveries until it is given up.
TEST_F(AnswerRecordTest, AHeldFolderDoesNotHoldTheRecordInIt) {
    pid_t holder = HoldInChild([this] { return KVL::CFolderLock(m_dir.c_str()).Lock(0); });
    ASSERT_GT(holder, 0);
    EXPECT_EQ(Take(CAnswerLimits{86400, 1, 1, 50}, "zoe@example.test", 1700000000), Result::granted);
    EXPECT_TRUE(KillHolder(holder));
}

TEST_F(AnswerRecordTest, ARecordThatIsNoRegularFileAnswersNobodyAndIsNotRead) {
    struct Case {
        const char* name;
        std::function<int(const char*)> make;
        const char* reason;
    } cases[] = {
        {"folder", [](const char* at) { return ::mkdir(at, 0700); }, "it is a folder"},
        {"fifo", [](const char* at) { return ::mkfifo(at, 0600); }, "it is not a regular file"},
        {"link to /dev/zero", [](const char* at) { return ::symlink("/dev/zero", at); }, "it is not a regular file"},
        {"link to /dev/urandom", [](const char* at) { return ::symlink("/dev/urandom", at); },
         "it is not a regular file"},
        {"link to /dev/full", [](const char* at) { return ::symlink("/dev/full", at); }, "it is not a regular file"},
        {"link to /dev/null", [](const char* at) { return ::symlink("/dev/null", at); }, "it is a symbolic link"},
        {"link to a file",
         [this](const char* at) {
             Write("other", "zoe@example.test: 1 0 0\n");
             return ::symlink(PathOf("other").c_str(), at);
         },
         "it is a symbolic link"},
        {"second name of a file",
         [this](const char* at) {
             Write("other", "zoe@example.test: 1 0 0\n");
             return ::link(PathOf("other").c_str(), at);
         },
         "it has a second name (a hard link)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = PathOf(std::string("record-") + std::to_string(&c - cases));
        ASSERT_EQ(c.make(path.c_str()), 0);
        int logged = m_log->Count(c.reason, 3);
        CAnswerRecord record(path.c_str(), CAnswerLimits{86400, 5, 1, 50});
        EXPECT_EQ(record.Take("zoe@example.test", false, CRecordClock(1700000000)), Result::unusable);
        EXPECT_NE(record.GetError().Find(c.reason), -1) << record.GetError().GetBuffer();
        // No later try gets further: an answer waiting for it would wait in vain.
        EXPECT_TRUE(record.IsRefusedForGood());
        EXPECT_EQ(m_log->Count(c.reason, 3), logged + 1);
    }
    // What a link pointed to is left as it was.
    EXPECT_EQ(Read("other"), "zoe@example.test: 1 0 0\n");
}
