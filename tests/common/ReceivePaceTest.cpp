// Deadlines of command lines and mail data.
#include <gtest/gtest.h>

#include "common/ReceivePace.h"

namespace {

using Clock = CReceivePace::Clock;
using std::chrono::milliseconds;

}  // namespace

TEST(ReceivePace, LineMustArriveWholeWithinTheTimeOut) {
    Clock::time_point t0 = Clock::now();
    CReceivePace pace;
    EXPECT_FALSE(pace.IsActive());
    pace.StartLine(60, t0);
    // Bytes arriving now and then do not move the deadline.
    for (int second = 0; second < 60; second += 10) {
        EXPECT_EQ(pace.MillisecondsLeft(t0 + std::chrono::seconds(second)), (60 - second) * 1000);
        pace.Received(1);
    }
    EXPECT_LE(pace.MillisecondsLeft(t0 + std::chrono::seconds(60)), 0);
    pace.Stop();
    EXPECT_FALSE(pace.IsActive());
}

TEST(ReceivePace, MailDataMustKeepUpTheLeastRate) {
    Clock::time_point t0 = Clock::now();
    CReceivePace pace;
    pace.StartData(60, t0);
    std::int64_t quota = CReceivePace::MinDataRate * 60;
    // Short of the quota the period's end stands.
    pace.Received(static_cast<int>(quota - 1));
    EXPECT_EQ(pace.MillisecondsLeft(t0 + std::chrono::seconds(50)), 10000);
    // Reaching it opens the next period where it was reached.
    pace.Received(1);
    EXPECT_EQ(pace.MillisecondsLeft(t0 + std::chrono::seconds(50)), 60000);
    // The next period asks the same again.
    pace.Received(100);
    EXPECT_EQ(pace.MillisecondsLeft(t0 + std::chrono::seconds(109)), 1000);
    EXPECT_LE(pace.MillisecondsLeft(t0 + std::chrono::seconds(110)), 0);
}
