// Mailing lists: names from outside, member addresses, loading with defaults, and changes
// saved with the comments of the member file kept.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "MailFolder.h"
#include "common/MailList.h"
#include "kvl/CConfigFile.h"

class MailListTest : public MailFolderTest {
protected:
    KVL::CConfigFile m_global;
    void SetUp() override {
        MailFolderTest::SetUp();
        Write("lists.cfg", "ListDir: " + m_dir + "\nQueueDir: " + m_dir + "/queue\n");
        ASSERT_TRUE(m_global.Load((m_dir + "/lists.cfg").c_str()));
    }
};

TEST(MailListNames, OnlyOnePlainNameInsideTheListFolder) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"news", true},       {"team-2.list_a", true}, {"", false},          {".", false},
        {"..", false},        {"../etc/passwd", false}, {"a/b", false},       {"/abs", false},
        {"a b", false},       {"a\r\nb", false},        {"news;x", false},    {"..hidden", true},
        // The settings file and the files a save writes aside are no lists.
        {"club.cfg", false},  {"club.CFG", false},      {"club.cfg.tmp", false}, {"club.tmp", false},
        {".cfg", false},      {"club.cfgs", true},      {"club.cfg.old", true},
    };
    for (const auto& c : cases) EXPECT_EQ(CMailList::IsValidListName(c.name), c.valid) << c.name;
    EXPECT_FALSE(CMailList::IsValidListName(nullptr));
}

TEST(MailListMembers, OneBareAddressPerLine) {
    struct Case {
        const char* address;
        bool valid;
    } cases[] = {
        {"ann@example.test", true},
        {"ann.b+tag@example.test", true},
        {"ann", false},
        {"@example.test", false},
        {"ann@", false},
        {"a@x.test,b@y.test", false},
        {"a@x.test;b@y.test", false},
        {"<a@x.test>", false},
        {"a@x.test#comment", false},
        {"a@x.test b@y.test", false},
        {"a@b@c.test", false},
        {"a..b@x.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidMemberAddress(c.address), c.valid) << c.address;
}

TEST_F(MailListTest, LoadsMembersAndDefaultsWithoutSettings) {
    Write("news", "# members\nann@example.test\n\n  Bob@Example.test  # the second\n");
    CMailList list(&m_global);
    ASSERT_TRUE(list.Load("news", false));
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(std::string(list.GetQueueFolder()), m_dir + "/queue");
    EXPECT_EQ(std::string(list.GetSettingsPath()), m_dir + "/news.cfg");
    EXPECT_EQ(list.GetSettings().GetInt("PublicControl", 1), 1);
    EXPECT_TRUE(list.GetOwner().IsEmpty());
    EXPECT_TRUE(list.IsMember("bob@example.test", true));
    EXPECT_FALSE(list.IsMember("bob@example.test", false));
    EXPECT_FALSE(list.Load("../news", false));
    EXPECT_FALSE(CMailList(&m_global).Load("missing", false));
    // An administrator may name a member file by its full path.
    CMailList byPath(&m_global);
    EXPECT_TRUE(byPath.Load((m_dir + "/news").c_str(), true));
    EXPECT_FALSE(CMailList(&m_global).Load((m_dir + "/news").c_str(), false));
    // Only a regular member file is a list: not its settings, a folder or a link.
    Write("news.cfg", "ApprovalPassword: s3cret\n");
    ASSERT_EQ(::mkdir((m_dir + "/folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((m_dir + "/news").c_str(), (m_dir + "/linked").c_str()), 0);
    for (const char* name : {"news.cfg", "folder", "linked"}) {
        EXPECT_FALSE(CMailList(&m_global).Load(name, false)) << name;
        EXPECT_FALSE(CMailList(&m_global).Load((m_dir + "/" + name).c_str(), true)) << name;
    }
}

TEST_F(MailListTest, ChangesKeepCommentsAndWriteTheSettings) {
    Write("news", "# members\nann@example.test # first\nbob@example.test\nANN@example.test\n");
    Write("news.cfg", "Managers: a@x.test, b@x.test,,c@x.test\nOwner: o@x.test\n");
    CMailList list(&m_global);
    ASSERT_TRUE(list.Load("news", false));
    ASSERT_TRUE(list.LockForChange());
    KVL::CStringList managers;
    list.GetAddressList("Managers", managers);
    ASSERT_EQ(managers.GetCount(), 3);
    EXPECT_EQ(std::string(managers.GetAt(1)), " b@x.test");  // taken as it stands
    EXPECT_EQ(list.RemoveMember("ann@example.test", true), 2);
    list.AddTail("carl@example.test");
    ASSERT_TRUE(list.SaveMembers());
    ASSERT_TRUE(list.SaveSettings());
    std::string text = Read("news");
    EXPECT_NE(text.find("# members\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ann@"), std::string::npos) << text;
    EXPECT_NE(text.find("bob@example.test\n"), std::string::npos) << text;
    EXPECT_NE(text.find("carl@example.test"), std::string::npos) << text;
    CMailList again(&m_global);
    ASSERT_TRUE(again.Load("news", false));
    EXPECT_EQ(again.GetCount(), 2);
    EXPECT_EQ(std::string(again.GetOwner()), "o@x.test");
}

TEST_F(MailListTest, SettingsWithAPasswordThatOthersMayReadAreWarnedAbout) {
    struct Case {
        const char* settings;
        mode_t mode;
        int warnings;
    } cases[] = {
        {"ApprovalPassword: letmein\n", 0644, 1},
        {"ApprovalPassword: letmein\n", 0666, 1},
        {"ApprovalPassword: letmein\n", 0640, 0},
        {"ApprovalPassword: letmein\n", 0600, 0},
        {"Owner: o@x.test\nApprovalPassword:\n", 0644, 0},
    };
    Write("news", "ann@example.test\n");
    for (const Case& c : cases) {
        Write("news.cfg", c.settings, c.mode);
        int before = m_log->Count("chmod o-rwx", 4);
        CMailList list(&m_global);
        ASSERT_TRUE(list.Load("news", false));
        // Used all the same: refusing the file would break a running list.
        EXPECT_EQ(std::string(list.GetSettings().GetString("ApprovalPassword", "")),
                  std::string(c.settings).find("letmein") != std::string::npos ? "letmein" : "");
        EXPECT_EQ(m_log->Count("chmod o-rwx", 4) - before, c.warnings) << c.settings << std::oct << c.mode;
        EXPECT_EQ(m_log->Count("news.cfg' holds a password", 4) - before, c.warnings);
    }
}

TEST(ListCommandLine, FirstLineAndThreeWords) {
    struct Case {
        const char* body;
        const char* line;
        const char* words[3];
    } cases[] = {
        {"subscribe news\r\nrest\r\n", "subscribe news", {"subscribe", "news", ""}},
        {"\r\n\r\n  who news\r\n", "who news", {"who", "news", ""}},
        {"subscribe news a@x.test more words\r\n", "subscribe news a@x.test more words",
         {"subscribe", "news", "a@x.test"}},
        {"subscribe  a@x.test", "subscribe  a@x.test", {"subscribe", "", "a@x.test"}},
        {"who", "who", {"who", "", ""}},
        {"who news\nbare line end", "who news", {"who", "news", ""}},
        {"", "", {"", "", ""}},
    };
    for (const auto& c : cases) {
        CListCommand command = ParseListCommand(c.body, std::strlen(c.body));
        EXPECT_EQ(std::string(command.m_strLine), c.line) << c.body;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string(command.m_strWord[i]), c.words[i]) << c.body << " " << i;
    }
    // The body as text ends at a NUL byte.
    const char withNul[] = "who news\0subscribe evil";
    EXPECT_EQ(std::string(ParseListCommand(withNul, sizeof withNul - 1).m_strLine), "who news");
    // Byte by byte the line only ever grows to the full one.
    std::string body = "unsubscribe news ann@example.test\r\nx";
    for (std::size_t n = 0; n <= body.size(); ++n) {
        std::string line(ParseListCommand(body.data(), n).m_strLine);
        EXPECT_EQ(line, body.substr(0, line.size()));
    }
}
