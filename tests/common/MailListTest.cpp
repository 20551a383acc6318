// Mailing lists: names from outside, member addresses, loading with defaults, and changes
// saved with the comments of the member file kept.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "MailFolder.h"
#include "common/Domains.h"
#include "common/MailList.h"
#include "kvl/CConfigFile.h"

// Fixture for the list tests. After the base set-up it writes lists.cfg with the temporary folder
// as ListDir and its queue subfolder as QueueDir, then loads it. Every CMailList built on m_global
// therefore finds its member and settings files in m_dir.
class MailListTest : public MailFolderTest {
protected:
    // The global configuration each CMailList gets by pointer; a test may change a value in it
    // before building a list, as the link test does with ListDir.
    KVL::CConfigFile m_global;
    void SetUp() override {
        MailFolderTest::SetUp();
        // The queue subfolder is only named here, not created; the defaults test reads the same
        // path back through GetQueueFolder.
        Write("lists.cfg", "ListDir: " + m_dir + "\nQueueDir: " + m_dir + "/queue\n");
        // A failed load stops the set-up, since every list test takes ListDir from this object.
        ASSERT_TRUE(m_global.Load((m_dir + "/lists.cfg").c_str()));
    }
};

// A list name must be one plain file name inside the list folder. Empty names, dot entries,
// slashes, blanks, line breaks and a semicolon fail, and so do the endings the settings and saves
// use, in any letter case. "..hidden" passes as a single component, and "club.cfgs" or
// "club.cfg.old" pass because only an exact ending counts.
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
        // Nor is the record of the command processor's answers.
        {"club.answered", false}, {"club.ANSWERED", false}, {"club.answered.tmp", false},
    };
    // Each case streams its name on failure, so the failing entry shows in the output.
    for (const auto& c : cases) EXPECT_EQ(CMailList::IsValidListName(c.name), c.valid) << c.name;
    // A null name is expected to be refused rather than read.
    EXPECT_FALSE(CMailList::IsValidListName(nullptr));
}

// A member line must hold exactly one bare address. A separator, angle brackets, a trailing
// comment, a blank, a second '@' or a doubled dot in the local part makes it no member address.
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
    // RFC 5321 holds an address to 254 characters and its local part to 64.
    std::string domain = "@" + std::string(60, 'd') + "." + std::string(60, 'e') + "." + std::string(60, 'f') + "." +
                         std::string(60, 'g') + ".test";
    // The domain above is 249 characters: the '@', four labels of 60 with their dots, and ".test".
    std::string local(64, 'a');
    // 64 local characters plus the first 190 of the domain make 254 characters in all, cut inside
    // the fourth label, and must pass.
    EXPECT_TRUE(IsValidMemberAddress((local + domain.substr(0, 254 - 64)).c_str()));
    // 64 + 191 + 1 make 256 characters, past the limit, so this fails whatever the domain looks
    // like.
    EXPECT_FALSE(IsValidMemberAddress((local + domain.substr(0, 255 - 64) + "x").c_str()));
    // With a short domain only the local part's length decides: 64 characters pass, and 65 fail on
    // the next line.
    EXPECT_TRUE(IsValidMemberAddress((local + "@example.test").c_str()));
    EXPECT_FALSE(IsValidMemberAddress((local + "a@example.test").c_str()));
    // A hundred thousand characters must simply be refused.
    EXPECT_FALSE(IsValidMemberAddress((std::string(100000, 'a') + "@example.test").c_str()));
}

// IsOwnAddress accepts the list's name at any local domain, in any letter case, with a "+detail"
// after the name, or with a trailing root dot. A remote domain, a longer name, a detail in front
// of the name or a missing domain are not the list's.
TEST_F(MailListTest, OwnAddressAndSameMailboxIgnoreDetailCaseAndLocalDomain) {
    // The local domains are written and loaded before the list, since own addresses depend on
    // them.
    Write("domains", "example.test\nother.test\n");
    ASSERT_TRUE(LoadDomains());
    Write("news", "ann@example.test\n");
    CMailList list(&m_global);
    ASSERT_TRUE(list.Load("news", false));
    for (const char* own : {"news@example.test", "NEWS@Other.Test", "news+x@example.test", "News+@example.test",
                            "news@example.test."})
        EXPECT_TRUE(list.IsOwnAddress(own)) << own;
    for (const char* other : {"news@remote.test", "newsx@example.test", "x+news@example.test", "news"})
        EXPECT_FALSE(list.IsOwnAddress(other)) << other;
    // Both domains are local, so IsSameMailbox treats them as one host; letter case in the local
    // part and a "+detail" are ignored as well.
    EXPECT_TRUE(IsSameMailbox("news-request@example.test", "NEWS-request@other.test"));
    EXPECT_TRUE(IsSameMailbox("news-request+loop@example.test", "news-request@example.test"));
    EXPECT_TRUE(IsSameMailbox("a@remote.test", "A@Remote.Test"));
    // The root zone's dot after a domain names the same domain.
    EXPECT_TRUE(IsSameMailbox("news-request@example.test.", "news-request@example.test"));
    EXPECT_TRUE(IsSameMailbox("a@remote.test.", "a@remote.test"));
    // A remote domain is never merged with a local one, even when the local part is the same.
    EXPECT_FALSE(IsSameMailbox("news-request@remote.test", "news-request@example.test"));
    EXPECT_FALSE(IsSameMailbox("zoe@example.test", "news-request@example.test"));
    // An empty address matches nothing.
    EXPECT_FALSE(IsSameMailbox("", "news-request@example.test"));
    // The local domains are shared by all tests; clearing them keeps later tests from treating
    // these two as local.
    GetLocalDomains().RemoveAll();
}

TEST_F(MailListTest, RemoveAndSaveKeepOrderAndCommentsAtThousandsOfMembers) {
    // Comments, blank lines, a comment behind an entry and duplicates among 6000 members:
    // what a save writes must be what the old line-by-line search wrote.
    const int kMembers = 6000;
    // file and expected are built side by side: file is what gets loaded, and expected holds, in
    // order, the lines a save must write back.
    std::string file = "# the members\n";
    std::vector<std::string> expected = {"# the members"};
    for (int i = 0; i < kMembers; ++i) {
        std::string address = "m" + std::to_string(i) + "@example.test";
        // Every third member (0, 3, …, 5997) is removed later, 2000 of the 6000.
        bool removed = i % 3 == 0;
        // Every 500th member opens a block of a blank line and a comment, twelve blocks in all,
        // and the save keeps both.
        if (i % 500 == 0) {
            file += "\n# block " + std::to_string(i) + "\n";
            expected.push_back("");
            expected.push_back("# block " + std::to_string(i));
        }
        // Every seventh in upper case: removed without regard to case all the same.
        std::string written = i % 7 == 0 ? "M" + address.substr(1) : address;
        file += written + (i % 11 == 0 ? "  # note\n" : "\n");
        if (!removed) expected.push_back(written + (i % 11 == 0 ? "\t# note" : ""));
    }
    // A duplicate line is written once per line while its entry stays.
    file += "m1@example.test\n";
    // The duplicate m1 line survives, because m1 is never removed.
    expected.push_back("m1@example.test");
    Write("news", file);
    CMailList list(&m_global);
    ASSERT_TRUE(list.Load("news", false));
    // 6001 entries: the 6000 members plus the duplicate line. Comment lines and blank lines are
    // not counted.
    ASSERT_EQ(list.GetCount(), kMembers + 1);
    int removedCount = 0;
    // The domain is asked for in upper case with true as the second argument, so matching ignores
    // letter case; the returned counts are summed.
    for (int i = 0; i < kMembers; i += 3) removedCount += list.RemoveMember(("m" + std::to_string(i) + "@EXAMPLE.test").c_str(), true);
    EXPECT_EQ(removedCount, kMembers / 3);
    EXPECT_EQ(list.RemoveMember("m7@example.test", false), 0);  // the file has it in upper case
    for (int i = 0; i < 3; ++i) {
        std::string added = "new" + std::to_string(i) + "@example.test";
        // New members go after the file's last line, behind the duplicate.
        list.AddTail(added.c_str());
        expected.push_back(added);
    }
    // The save must reproduce expected line for line, including the kept comments, blocks and
    // tabbed notes.
    ASSERT_TRUE(list.SaveMembers());
    std::string text = Read("news");
    std::vector<std::string> lines;
    // The text is split at each '\n'. A final '\n' gives no empty last element, so expected needs
    // none.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(lines, expected);
    CMailList again(&m_global);
    ASSERT_TRUE(again.Load("news", false));
    // 6000 − 2000 + 1 + 3 = 4004: the remaining members, the duplicate and the three added
    // addresses.
    EXPECT_EQ(again.GetCount(), kMembers - kMembers / 3 + 1 + 3);
    EXPECT_TRUE(again.IsMember("M5999@example.test", false) || again.IsMember("m5999@example.test", false));
    // m3 was removed, so even a search that ignores case finds nothing.
    EXPECT_FALSE(again.IsMember("m3@example.test", true));
}

TEST_F(MailListTest, LoadsMembersAndDefaultsWithoutSettings) {
    // The comment line, the blank line, the leading blanks and the comment behind Bob are not
    // members, so two remain.
    Write("news", "# members\nann@example.test\n\n  Bob@Example.test  # the second\n");
    CMailList list(&m_global);
    ASSERT_TRUE(list.Load("news", false));
    EXPECT_EQ(list.GetCount(), 2);
    // The queue folder and the settings path come from the global configuration and the list's
    // name. news.cfg does not exist yet, so the setting below yields its default and the owner is
    // empty.
    EXPECT_EQ(std::string(list.GetQueueFolder()), m_dir + "/queue");
    EXPECT_EQ(std::string(list.GetSettingsPath()), m_dir + "/news.cfg");
    EXPECT_EQ(list.GetSettings().GetInt("PublicControl", 1), 1);
    EXPECT_TRUE(list.GetOwner().IsEmpty());
    EXPECT_TRUE(list.IsMember("bob@example.test", true));
    EXPECT_FALSE(list.IsMember("bob@example.test", false));
    // The name check refuses a path leading out of the list folder, and a missing member file does
    // not load.
    EXPECT_FALSE(list.Load("../news", false));
    EXPECT_FALSE(CMailList(&m_global).Load("missing", false));
    // An administrator may name a member file by its full path.
    CMailList byPath(&m_global);
    // With true as the second argument a full path is accepted; with false the same path fails the
    // name check.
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

// A member line written with quotes, a display name or a comment is the address it names:
// matched, sent to once beside the same address written otherwise, removed by it; one that
// names no single address is set apart.
TEST_F(MailListTest, QuotedMemberLinesAreTheAddressTheyName) {
    Write("news", "\"o'hara\"@Example.test\no'hara@example.test\n\"john doe\"@example.test\n"
                  "ann@example.test\n\"john.doe\"@example.test\nErin <o'hara@example.test>\n"
                  "erin@example.test, ann@example.test\nann@example.test (again)\n");
    CMailList list(&m_global);
    ASSERT_TRUE(list.Load("news", false));
    struct {
        const char* address;
        bool member;
    } cases[] = {
        {"o'hara@example.test", true}, {"john.doe@example.test", true},
        {"john@example.test", false},  {"ohara@example.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(list.IsMember(c.address, false), c.member) << c.address;
    KVL::CStringList addresses, notAddresses;
    // The first list receives each sendable address once, in order of first appearance. The second
    // receives, as written, the lines that name no single address.
    list.GetMemberAddresses(addresses, notAddresses);
    std::vector<std::string> sent;
    for (KVL::CStringList::CIterator it(addresses); it.HasNext(); it.Advance()) sent.emplace_back(it.Current());
    EXPECT_EQ(sent, (std::vector<std::string>{"o'hara@example.test", "ann@example.test", "john.doe@example.test"}));
    ASSERT_EQ(notAddresses.GetCount(), 2);
    EXPECT_EQ(std::string(notAddresses.GetHead()), "\"john doe\"@example.test");
    EXPECT_EQ(std::string(notAddresses.GetTail()), "erin@example.test, ann@example.test");
    // The line with two addresses makes no member, not even its first address.
    EXPECT_FALSE(list.IsMember("erin@example.test", true));
    // Removal by address takes every line that names it: three lines for o'hara, and two for ann,
    // including the one with "(again)".
    EXPECT_EQ(list.RemoveMember("o'hara@example.test", false), 3);
    EXPECT_EQ(list.RemoveMember("ann@example.test", false), 2);
}

TEST_F(MailListTest, ChangesKeepCommentsAndWriteTheSettings) {
    Write("news", "# members\nann@example.test # first\nbob@example.test\nANN@example.test\n");
    // The Managers value has an empty piece between two commas.
    Write("news.cfg", "Managers: a@x.test, b@x.test,,c@x.test\nOwner: o@x.test\n");
    CMailList list(&m_global);
    ASSERT_TRUE(list.Load("news", false));
    // The list is locked before any change; both saves below run under that lock.
    ASSERT_TRUE(list.LockForChange());
    KVL::CStringList managers;
    list.GetAddressList("Managers", managers);
    // The empty piece is dropped, so three entries remain.
    ASSERT_EQ(managers.GetCount(), 3);
    EXPECT_EQ(std::string(managers.GetAt(1)), " b@x.test");  // taken as it stands
    EXPECT_EQ(list.RemoveMember("ann@example.test", true), 2);
    list.AddTail("carl@example.test");
    ASSERT_TRUE(list.SaveMembers());
    // Settings are saved after the members; the reload shows the owner surviving the rewrite.
    ASSERT_TRUE(list.SaveSettings());
    std::string text = Read("news");
    EXPECT_NE(text.find("# members\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ann@"), std::string::npos) << text;
    EXPECT_NE(text.find("bob@example.test\n"), std::string::npos) << text;
    EXPECT_NE(text.find("carl@example.test"), std::string::npos) << text;
    CMailList again(&m_global);
    ASSERT_TRUE(again.Load("news", false));
    // bob and carl remain.
    EXPECT_EQ(again.GetCount(), 2);
    EXPECT_EQ(std::string(again.GetOwner()), "o@x.test");
}

TEST_F(MailListTest, ListFolderKeptElsewhereThroughALinkIsChanged) {
    Write("news", "ann@example.test\n");
    // The link sits beside the temporary folder, not inside it, so the fixture's clean-up does not
    // remove it; the test unlinks it at the end.
    std::string link = m_dir + "-link";
    ASSERT_EQ(::symlink(m_dir.c_str(), link.c_str()), 0);
    // ListDir changes after the fixture loaded lists.cfg, so this list reaches its files through
    // the link.
    m_global.SetString("ListDir", link.c_str());
    CMailList list(&m_global);
    ASSERT_TRUE(list.Load("news", false));
    ASSERT_TRUE(list.LockForChange());
    list.AddTail("bob@example.test");
    EXPECT_TRUE(list.SaveMembers());
    // Read looks in m_dir, behind the link, so the save must have written into that folder.
    EXPECT_EQ(Read("news"), "ann@example.test\nbob@example.test\n");
    ::unlink(link.c_str());
}

// A non-empty ApprovalPassword in a settings file that others may read (0644 or 0666) draws one
// warning. Modes 0640 and 0600 draw none, and so does an empty password at 0644.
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
        // news.cfg is rewritten for each case and then given that case's mode.
        Write("news.cfg", c.settings, c.mode);
        // The captured log keeps the lines of earlier cases, so counts are taken as differences,
        // at level 4 or lower.
        int before = m_log->Count("chmod o-rwx", 4);
        CMailList list(&m_global);
        ASSERT_TRUE(list.Load("news", false));
        // Used all the same: refusing the file would break a running list.
        EXPECT_EQ(std::string(list.GetSettings().GetString("ApprovalPassword", "")),
                  std::string(c.settings).find("letmein") != std::string::npos ? "letmein" : "");
        // std::oct prints the mode in octal on failure.
        EXPECT_EQ(m_log->Count("chmod o-rwx", 4) - before, c.warnings) << c.settings << std::oct << c.mode;
        // A line naming news.cfg as holding a password must appear as often as the chmod advice.
        EXPECT_EQ(m_log->Count("news.cfg' holds a password", 4) - before, c.warnings);
    }
}

// ParseListCommand takes the first non-empty line, without leading blanks, up to CR or LF, and
// splits its first three words at single blanks. Two blanks give an empty word, words past the
// third are ignored, and a quoted local part stays whole unless its quote is left open.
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
        // A quoted local part keeps its blanks: the address is named whole, never its first word.
        {"subscribe news \"john doe\"@x.test", "subscribe news \"john doe\"@x.test",
         {"subscribe", "news", "\"john doe\"@x.test"}},
        {"unsubscribe \"a b\"@x.test more", "unsubscribe \"a b\"@x.test more",
         {"unsubscribe", "\"a b\"@x.test", "more"}},
        {"subscribe news \"open quote", "subscribe news \"open quote", {"subscribe", "news", "\"open"}},
    };
    for (const auto& c : cases) {
        // The body is passed with its length, not as a terminated string.
        CListCommand command = ParseListCommand(c.body, std::strlen(c.body));
        EXPECT_EQ(std::string(command.m_strLine), c.line) << c.body;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string(command.m_strWord[i]), c.words[i]) << c.body << " " << i;
    }
    // The body as text ends at a NUL byte.
    const char withNul[] = "who news\0subscribe evil";
    // sizeof less one counts the inner NUL and the text after it, yet the line stops at the NUL.
    EXPECT_EQ(std::string(ParseListCommand(withNul, sizeof withNul - 1).m_strLine), "who news");
    // Byte by byte the line only ever grows to the full one.
    std::string body = "unsubscribe news ann@example.test\r\nx";
    // For every prefix length n from 0 to the whole body, the line must itself be a prefix of the
    // body, so nothing beyond n bytes ever appears in it.
    for (std::size_t n = 0; n <= body.size(); ++n) {
        std::string line(ParseListCommand(body.data(), n).m_strLine);
        EXPECT_EQ(line, body.substr(0, line.size()));
    }
}
