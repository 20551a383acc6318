// The record of a list's distributions: a Message-ID goes out once within the days it is
// kept, a sender so many times within the hour, and the first refusal of each kind is the
// one the owner hears of.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "BootClock.h"
#include "MailFolder.h"
#include "common/PostRecord.h"

using Result = CPostRecord::Result;

class PostRecordTest : public MailFolderTest {
protected:
    static constexpr std::int64_t t = 1700000000;
    std::string Path() const { return PathOf("news.posted"); }
    // A new object per call, as a new run of the list sender reads the file.
    Result Take(const char* id, const char* from, const char* envelope, std::int64_t now, bool* first = nullptr,
                int perHour = 3, int listPerHour = 100) {
        CPostRecord record(Path().c_str(), perHour, listPerHour);
        Result result = record.Take(id, from, envelope, CRecordClock(now));
        if (first != nullptr) *first = record.IsFirstRefusal();
        return result;
    }
};

TEST_F(PostRecordTest, AMessageIdGoesOutOnceWithinTheDaysItIsKept) {
    bool first = false;
    ASSERT_EQ(Take("m1@remote.test", "ann@example.test", "ann@example.test", t), Result::distribute);
    // An outside list that sends the copy back from its own address, keeping the ID.
    EXPECT_EQ(Take("m1@remote.test", "ann@example.test", "list-bounces@remote.test", t + 1, &first),
              Result::repeated);
    EXPECT_TRUE(first);
    EXPECT_EQ(Take(" m1@remote.test ", "ann@example.test", "list-bounces@remote.test", t + 2, &first),
              Result::repeated);
    EXPECT_FALSE(first);
    // The repeats did not count as the sender's mails.
    EXPECT_EQ(Take("m2@remote.test", "ann@example.test", "ann@example.test", t + 3), Result::distribute);
    EXPECT_EQ(Take("m3@remote.test", "ann@example.test", "ann@example.test", t + 4), Result::distribute);
    // Letter case aside; a detail makes another mail.
    EXPECT_EQ(Take("M1@Remote.Test", "bob@example.test", "bob@example.test", t + 5), Result::repeated);
    EXPECT_EQ(Take("m1+x@remote.test", "bob@example.test", "bob@example.test", t + 6), Result::distribute);
    // Kept for the days, then it may go out again; mails without an ID are not compared.
    EXPECT_EQ(Take("m1@remote.test", "carl@example.test", "carl@example.test", t + CPostRecord::kRepeatPeriod),
              Result::distribute);
    EXPECT_EQ(Take("", "carl@example.test", "carl@example.test", t + CPostRecord::kRepeatPeriod + 1),
              Result::distribute);
    EXPECT_EQ(Take("", "carl@example.test", "carl@example.test", t + CPostRecord::kRepeatPeriod + 2),
              Result::distribute);
    // The file holds no ID as it stands: its text comes from outside.
    EXPECT_EQ(Read("news.posted").find("m1@remote.test"), std::string::npos);
}

TEST_F(PostRecordTest, ASenderGoesOutSoManyTimesAnHour) {
    bool first = false;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Take(("r" + std::to_string(i)).c_str(), "resp@remote.test", "resp@remote.test", t + i),
                  Result::distribute);
    EXPECT_EQ(Take("r3", "resp@remote.test", "resp@remote.test", t + 10, &first), Result::held);
    EXPECT_TRUE(first);
    EXPECT_EQ(Take("r4", "Resp+2@Remote.Test", "other@remote.test", t + 11, &first), Result::held);
    EXPECT_FALSE(first);
    // The envelope sender counts as well as From, and a held mail may be sent again later.
    EXPECT_EQ(Take("r5", "new@remote.test", "resp@remote.test", t + 12), Result::held);
    CPostRecord record(Path().c_str(), 3, 100);
    EXPECT_EQ(record.Take("r3", "resp@remote.test", "", CRecordClock(t + 13)), Result::held);
    EXPECT_EQ(record.GetHeldSender(), "resp@remote.test");
    EXPECT_EQ(record.GetReopening(), t + CPostRecord::kHour);
    // Others post meanwhile; the next hour the sender may post again, with a new first refusal.
    EXPECT_EQ(Take("a1", "ann@example.test", "ann@example.test", t + 20), Result::distribute);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Take(("s" + std::to_string(i)).c_str(), "resp@remote.test", "resp@remote.test",
                       t + CPostRecord::kHour + i),
                  Result::distribute);
    EXPECT_EQ(Take("s9", "resp@remote.test", "resp@remote.test", t + CPostRecord::kHour + 5, &first), Result::held);
    EXPECT_TRUE(first);
}

TEST_F(PostRecordTest, TheListGoesOutSoManyTimesAnHourFromAllSenders) {
    // A responder that answers from a new address each time.
    bool first = false;
    for (int i = 0; i < 5; ++i) {
        std::string sender = "bot-" + std::to_string(i) + "@remote.test";
        ASSERT_EQ(Take(("b" + std::to_string(i)).c_str(), sender.c_str(), sender.c_str(), t + i, nullptr, 3, 5),
                  Result::distribute);
    }
    EXPECT_EQ(Take("b5", "bot-5@remote.test", "bot-5@remote.test", t + 10, &first, 3, 5), Result::listHeld);
    EXPECT_TRUE(first);
    EXPECT_EQ(Take("a1", "ann@example.test", "ann@example.test", t + 11, &first, 3, 5), Result::listHeld);
    EXPECT_FALSE(first);
    // A held mail counts as nobody's mail: the next hour the list takes five again.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Take(("c" + std::to_string(i)).c_str(), "ann@example.test", "", t + CPostRecord::kHour + i, nullptr,
                       5, 5),
                  Result::distribute);
}

TEST_F(PostRecordTest, AClockSetBackKeepsEveryWindowAndCount) {
    // A record as a run left it at t: a Message-ID distributed a minute before, a sender
    // held by its hour, the list's hour used up in another record. The clock is then found
    // minutes or days behind: the mail is still a repeat, the sender and the list are
    // still held, the owner is not told again, and no entry goes.
    const std::string idKey = std::string("id ") + RecordDigest("m1@remote.test").GetBuffer();
    const std::string seen = idKey + ": " + std::to_string(t - 60) + " 1 1\n";
    const std::string held = "resp@remote.test: " + std::to_string(t - 600) + " 3 1\n";
    const std::string full = "all senders: " + std::to_string(t - 600) + " 5 1\n";
    std::string others;
    for (int i = 0; i < 20; ++i)
        others += "p" + std::to_string(i) + "@example.test: " + std::to_string(t - 3000 + i) + " 1 0\n";
    struct Case {
        const char* name;
        std::int64_t back;
        std::string record;
        const char* id;
        const char* from;
        Result result;
        std::string kept;  // the line, with its window moved to the clock's time
    } cases[] = {
        {"a repeat, 20 minutes back", 20 * 60, seen + held + others, "M1@Remote.Test", "ann@example.test",
         Result::repeated, idKey + ": %now 1 1\n"},
        {"a held sender, 20 minutes back", 20 * 60, seen + held + others, "r9", "resp@remote.test",
         Result::held, "resp@remote.test: %now 3 1\n"},
        {"a held sender, 3 days back", 3 * 86400, seen + held + others, "r9", "resp@remote.test", Result::held,
         "resp@remote.test: %now 3 1\n"},
        {"a held list, 20 minutes back", 20 * 60, full + others, "b9", "bot-9@remote.test", Result::listHeld,
         "all senders: %now 5 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("news.posted", c.record);
        const std::int64_t now = t - c.back;
        CPostRecord record(Path().c_str(), 3, 5);
        EXPECT_EQ(record.Take(c.id, c.from, c.from, CRecordClock(now)), c.result);
        EXPECT_FALSE(record.IsFirstRefusal());
        if (c.result != Result::repeated) {
            EXPECT_EQ(record.GetReopening(), now + CPostRecord::kHour);
        }
        std::string kept = c.kept;
        kept.replace(kept.find("%now"), 4, std::to_string(now));
        std::string text = Read("news.posted");
        EXPECT_NE(text.find(kept), std::string::npos) << text;
        for (const char* key : {"p0@example.test: ", "p19@example.test: "})
            EXPECT_NE(text.find(key), std::string::npos) << key;
        // A later run, with the clock still behind, holds the same.
        EXPECT_EQ(Take(c.id, c.from, c.from, now + 1, nullptr, 3, 5), c.result);
    }
    // A record without its own clock (or after a reboot) has only the system clock to go
    // by: set forward, it ends the windows as time passing does.
    Write("news.posted", seen + held + others);
    EXPECT_EQ(Take("r9", "resp@remote.test", "", t - 600 + CPostRecord::kHour), Result::distribute);
    EXPECT_EQ(Take("m1@remote.test", "ann@example.test", "", t - 60 + CPostRecord::kRepeatPeriod),
              Result::distribute);
}

TEST_F(PostRecordTest, AWindowEndsAfterItsLengthOfRealTimeWhateverTheClockDid) {
    // A mail distributed, its sender's hour and the list's hour used up, in a record that
    // keeps its own clock. Runs in the same boot then find the system clock set back, set
    // right, set forward: only the boot clock's seconds end a window, and no entry goes
    // before.
    const std::int64_t boot = 1000;
    struct Run {
        const char* name;
        std::int64_t wall;
        std::int64_t seconds;  // since the first mail, on the boot clock
        const char* id;
        const char* from;
        Result result;
    } runs[] = {
        {"the list's hour, set back an hour, 10 minutes on", t + 600 - 3600, 600, "m3", "cat@example.test",
         Result::listHeld},
        {"the sender's hour, set right again", t + 660, 660, "m4", "ann@example.test", Result::held},
        {"a repeat, set back 8 days", t + 700 - 8 * 86400, 700, "m1", "dan@example.test", Result::repeated},
        {"the list's hour, set forward a day", t + 86400, 720, "m5", "cat@example.test", Result::listHeld},
        {"a repeat, set forward past its days", t + 8 * 86400, 740, "m1", "dan@example.test", Result::repeated},
        {"an hour of real time, the clock behind", t + 3601 - 3600, 3601, "m6", "ann@example.test",
         Result::distribute},
        {"the days of real time, the clock behind", t - 86400, CPostRecord::kRepeatPeriod + 1, "m1",
         "dan@example.test", Result::distribute},
    };
    ASSERT_EQ(CPostRecord(Path().c_str(), 1, 2).Take("m1", "ann@example.test", "", ClockInOneBoot(t, boot)),
              Result::distribute);
    ASSERT_EQ(CPostRecord(Path().c_str(), 1, 2).Take("m2", "bob@example.test", "", ClockInOneBoot(t + 1, boot + 1)),
              Result::distribute);
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        CPostRecord record(Path().c_str(), 1, 2);
        EXPECT_EQ(record.Take(run.id, run.from, "", ClockInOneBoot(run.wall, boot + run.seconds)), run.result);
        // Told on the system clock of the run: the real time left of the hour from now.
        if (run.result == Result::held || run.result == Result::listHeld) {
            EXPECT_EQ(record.GetReopening(), run.wall + 3600 - run.seconds);
        }
        std::string text = Read("news.posted");
        if (run.result != Result::distribute) {
            const std::string idLine = std::string("id ") + RecordDigest("m1").GetBuffer() + ": " + std::to_string(t);
            for (const std::string& key : {idLine, "ann@example.test: " + std::to_string(t) + " 1 ",
                                           "bob@example.test: " + std::to_string(t + 1) + " 1 ",
                                           "all senders: " + std::to_string(t) + " 2 "})
                EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
        }
        // The record's clock is one line of its own, counted nowhere.
        EXPECT_NE(text.find("record clock: "), std::string::npos) << text;
        EXPECT_EQ(text.find("record clock: "), text.rfind("record clock: "));
    }
}

TEST_F(PostRecordTest, AFailedDistributionMayBeRunAgain) {
    ASSERT_EQ(Take("m1@remote.test", "ann@example.test", "ann@example.test", t), Result::distribute);
    ASSERT_TRUE(CPostRecord(Path().c_str(), 3, 100).Forget("m1@remote.test", ""));
    EXPECT_EQ(Take("m1@remote.test", "ann@example.test", "ann@example.test", t + 1), Result::distribute);
    EXPECT_EQ(Take("m1@remote.test", "ann@example.test", "ann@example.test", t + 2), Result::repeated);
}

TEST_F(PostRecordTest, StaysBoundedAndKeepsTheHeldSenders) {
    // A responder's address that used up its hour stays while a flood of others pushes
    // out what may still be counted.
    for (const char* id : {"x1", "x2"})
        ASSERT_EQ(CPostRecord(Path().c_str(), 2, 100, 4).Take(id, "loop@remote.test", "loop@remote.test", CRecordClock(t)),
                  Result::distribute);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(CPostRecord(Path().c_str(), 2, 100, 4)
                      .Take(("id" + std::to_string(i)).c_str(), ("p" + std::to_string(i) + "@x.test").c_str(), "",
                            CRecordClock(t + 1 + i)),
                  Result::distribute);
    std::string text = Read("news.posted");
    int lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_LE(lines, 4 + 2);  // and the lines of the list's mails of the hour and of the record's clock
    EXPECT_EQ(CPostRecord(Path().c_str(), 2, 100, 4).Take("y", "loop@remote.test", "", CRecordClock(t + 40)), Result::held);
}

TEST_F(PostRecordTest, ARecordThatIsNoRegularFileLetsNothingOut) {
    ASSERT_EQ(::symlink("/dev/urandom", Path().c_str()), 0);
    CPostRecord record(Path().c_str(), 3, 100);
    EXPECT_EQ(record.Take("m1@remote.test", "ann@example.test", "ann@example.test", CRecordClock(t)), Result::unusable);
    EXPECT_NE(record.GetError().Find("it is not a regular file"), -1) << record.GetError().GetBuffer();
}
