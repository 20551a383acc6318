// The record of automatic answers: how often one address is answered within a window,
// what a new run reads back, and the bound on its size.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "MailFolder.h"
#include "common/AnswerRecord.h"

class AnswerRecordTest : public MailFolderTest {
protected:
    std::string Path() const { return PathOf("answered"); }
};

TEST_F(AnswerRecordTest, AnswersAndFailuresPerWindowSurviveANewRun) {
    const CAnswerLimits limits{86400, 3, 1};
    const std::int64_t t = 1700000000;
    struct Step {
        const char* address;
        bool failure;
        std::int64_t now;
        bool answered;
    } steps[] = {
        {"zoe@example.test", true, t, true},
        // One failure a window, in any letter case of the address.
        {"ZOE@Example.Test", true, t + 1, false},
        {"zoe@example.test", false, t + 2, true},
        {"zoe@example.test", false, t + 3, true},
        // The window's answers are used up.
        {"zoe@example.test", false, t + 4, false},
        // Another spelling is the same sender: a detail, a dot after the domain.
        {"zoe+loop7@example.test.", false, t + 4, false},
        // Another address has its own count.
        {"ann@example.test", true, t + 5, true},
        // A new window starts once the first answer's window has ended.
        {"zoe@example.test", true, t + 86400, true},
        // A clock set back ends a window that lies in the future.
        {"ann@example.test", true, t - 10, true},
        {"", false, t, false},
    };
    for (const auto& s : steps) {
        // A new object per step: what counts is what the file holds, as for a new run.
        CAnswerRecord record(Path().c_str(), limits);
        EXPECT_EQ(record.Take(s.address, s.failure, s.now), s.answered) << s.address << " at " << s.now - t;
    }
    // Written whole through a temporary file that is gone afterwards.
    struct stat st {};
    EXPECT_NE(::stat((Path() + ".tmp").c_str(), &st), 0);
}

TEST_F(AnswerRecordTest, TheSecondAddressOfAMailCountsWithTheFirst) {
    const CAnswerLimits limits{86400, 1, 1};
    const std::int64_t t = 1700000000;
    ASSERT_TRUE(CAnswerRecord(Path().c_str(), limits).Take("bounce-1@remote.test", false, t, "bot@remote.test"));
    // A new envelope sender with the same From gets nothing, nor the other way round.
    EXPECT_FALSE(CAnswerRecord(Path().c_str(), limits).Take("bounce-2@remote.test", false, t + 1, "bot@remote.test"));
    EXPECT_FALSE(CAnswerRecord(Path().c_str(), limits).Take("bounce-1@remote.test", false, t + 2, "other@remote.test"));
    EXPECT_TRUE(CAnswerRecord(Path().c_str(), limits).Take("ann@remote.test", false, t + 3, ""));
    EXPECT_EQ(CAnswerRecord::MakeKey(" Zoe+X@Example.Test. "), "zoe@example.test");
    EXPECT_EQ(CAnswerRecord::MakeKey("+x@example.test"), "+x@example.test");
}

TEST_F(AnswerRecordTest, StaysBoundedAndDropsEndedWindows) {
    const CAnswerLimits limits{1000, 1, 1};
    const std::int64_t t = 1700000000;
    for (int i = 0; i < 60; ++i) {
        CAnswerRecord record(Path().c_str(), limits, 20);
        ASSERT_TRUE(record.Take(("a" + std::to_string(i) + "@x.test").c_str(), false, t + i));
    }
    std::string text = Read("answered");
    int lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_LE(lines, 20);
    // The newest stay; the oldest went first.
    EXPECT_NE(text.find("a59@x.test"), std::string::npos);
    EXPECT_EQ(text.find("a0@x.test:"), std::string::npos);
    // Once the windows have ended, the next save keeps only the new entry.
    CAnswerRecord later(Path().c_str(), limits, 20);
    ASSERT_TRUE(later.Take("b@x.test", false, t + 5000));
    EXPECT_EQ(Read("answered").find("a59@x.test"), std::string::npos);
    EXPECT_NE(Read("answered").find("b@x.test"), std::string::npos);
}

TEST_F(AnswerRecordTest, AnUnwritableRecordAnswersNobody) {
    // A folder in the way of the record: an answer that cannot be counted is not sent.
    ASSERT_EQ(::mkdir(Path().c_str(), 0700), 0);
    CAnswerRecord record(Path().c_str(), CAnswerLimits{86400, 5, 1});
    EXPECT_FALSE(record.Take("zoe@example.test", false, 1700000000));
}
