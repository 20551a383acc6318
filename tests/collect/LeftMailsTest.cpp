// The record of mails a collector left on the server: a mail told of once is not told again,
// and a record as large as a server's list of mails costs a run its size, not its square.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "../common/MailFolder.h"
#include "collect/CollectorRun.h"
#include "collect/LeftMails.h"

namespace {

class LeftMailsTest : public MailFolderAtHandTest {};

std::string Key(unsigned long long id) { return "u" + std::to_string(id); }

}  // namespace

// A server listing hundreds of thousands of mails over -max or over a limit: each is found
// in the record at once (a search through the record per mail would take hours here).
TEST_F(LeftMailsTest, LargeRecordIsLookedUpAtOnce) {
    const unsigned long long kMails = 400000;
    {
        std::ofstream record("bob@server.test.pop3-left");
        for (unsigned long long id = 1; id <= kMails; ++id)
            record << Key(id) << (id % 2 ? " max-10\n" : " size-536870912\n");
    }
    CCollectorRun run({"bob", "server.test", 110, "", ".uidl", ".pop3-left", ""});
    CLeftMails left;
    run.LoadLeftRecord(left);
    for (unsigned long long id = 1; id <= kMails; ++id) {
        if (id % 2) {
            left.Add(id, ELeft::Choice, CLeftReason{"is larger than -max 10", "max-10"});
            continue;
        }
        std::string code = left.SaidBefore(Key(id), {"header-4194304", "size-536870912"});
        ASSERT_EQ(code, "size-536870912") << id;
        left.Add(id, ELeft::Limit, CLeftReason{std::string(), code});
    }
    testing::internal::CaptureStderr();
    CLeftOutcome outcome = run.FinishLeft(left, "mail", "mail", Key);
    EXPECT_TRUE(outcome.limit);
    EXPECT_FALSE(outcome.server);
    std::string said = testing::internal::GetCapturedStderr();
    // Only the closing line: every mail was told of before.
    EXPECT_EQ(said.find("left on the server"), std::string::npos) << said.substr(0, 200);
    EXPECT_NE(said.find("200000 mails the server listed were not collected"), std::string::npos);
}
