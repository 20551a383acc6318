// Alias validation, pre-resolution (chains, loops) and recipient resolution.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "MailTestSupport.h"
#include "common/AddressKeyedHash.h"
#include "common/Aliases.h"
#include "common/Domains.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"

namespace {

class AliasesTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
        MakeFolder("spool");
        for (const char* account : {"alice", "bob", "carol"}) {
            MakeFolder(std::string("spool/") + account);
            Write(std::string("spool/") + account + "/password", "pw");
        }
        ASSERT_TRUE(GetUsers().Load(PathOf("spool").c_str()));
        LocalDomains("example.org\nexample.net\nexample.com\n");
    }
    void TearDown() override {
        KVL::GetConfig().RemoveAll();
        GetAliases().RemoveAll();
        unsetenv("MAILCONFIGDIR");
        MailTest::TearDown();
    }
    void LocalDomains(const std::string& lines) {
        Write("domains", lines);
        ASSERT_TRUE(LoadDomains());
    }
    void Aliases(const std::string& lines) {
        Write("aliases", lines);
        ASSERT_TRUE(LoadAliases());
    }
    std::string Target(const char* address) { return ResolveRecipient(address).GetBuffer(); }
    std::string Stored(const char* key) {
        KVL::CString value;
        return GetAliases().Lookup(key, value) ? std::string(value) : std::string("(none)");
    }
};

}  // namespace

TEST_F(AliasesTest, LinesAreValidatedAsTheyAreRead) {
    Write("aliases",
          "# accounts, earlier aliases, addresses\n"
          "postmaster: alice\n"
          "webmaster: nobody\n"
          "root: alice\n"
          "admin: root\n"
          "early: later\n"
          "later: bob\n"
          "fwd: someone@external.example\n"
          "info@example.org: bob\n"
          "sales@elsewhere.example: bob\n"
          "@example.org: bob\n"
          "Same: same\n"
          "*@example.net: carol\n"
          "Bounce@Example.ORG: @bounce\n"
          "dup: alice\n"
          "dup: bob\n"
          "DUP: carol\n"
          "\"o'neil\"@Example.org: bob\n"
          "\"john doe\"@example.org: bob\n"
          "\"whole@example.org\": carol\n"
          // brackets, a comment, a display name: the address they hold
          "<carl@example.org>: bob\n"
          "dan@example.org (comment): bob\n"
          "Name <eve@example.org>: bob\n"
          "t1: <bob@example.org>\n"
          "t2: \"alice\"@example.org\n"
          // several addresses, or one no server takes: skipped with a warning
          "t3: a@example.org, b@example.org\n"
          "a@example.org, b@example.org: bob\n"
          "t4: bob@example..org\n");
    CAliases aliases;
    ASSERT_TRUE(aliases.Load(PathOf("aliases").c_str()));
    struct {
        const char *key, *value;
    } expected[] = {
        {"postmaster", "alice"},       {"webmaster", "(none)"},   {"root", "alice"},
        {"admin", "alice"},            {"early", "(none)"},       {"later", "bob"},
        {"fwd", "someone@external.example"}, {"info@example.org", "bob"}, {"sales@elsewhere.example", "(none)"},
        {"@example.org", "(none)"},    {"same", "(none)"},        {"*@example.net", "carol"},
        {"bounce@example.org", "@bounce"},
        // the first line of a key counts, in any letter case
        {"dup", "alice"},
        // the quotes of a local part are the address's, not the key's
        {"o'neil@example.org", "bob"},     {"o'neil", "(none)"},
        {"\"john doe\"@example.org", "(none)"}, {"john doe", "(none)"},
        {"whole@example.org", "carol"},
        {"carl@example.org", "bob"},       {"dan@example.org", "bob"}, {"eve@example.org", "bob"},
        {"t1", "bob@example.org"},         {"t2", "alice@example.org"}, {"t3", "(none)"},
        {"a@example.org", "(none)"},       {"t4", "(none)"},
    };
    for (const auto& e : expected) {
        KVL::CString value;
        std::string got = aliases.Lookup(e.key, value) ? std::string(value) : "(none)";
        EXPECT_EQ(got, e.value) << e.key;
    }
    EXPECT_EQ(aliases.GetAcceptedCount(), 16);
    EXPECT_EQ(aliases.GetFaultyCount(), 9);
    // Each line skipped for how it is written is named with its file.
    std::string file = "\"" + PathOf("aliases") + "\": line ";
    EXPECT_EQ(m_log->Count(file + "\"\"john doe\"@example.org: bob\" skipped: its key names no single address"), 1);
    EXPECT_EQ(m_log->Count(file + "\"t3: a@example.org, b@example.org\" skipped: its value names no single address"),
              1);
    EXPECT_EQ(m_log->Count(file + "\"a@example.org, b@example.org: bob\" skipped: its key names no single address"),
              1);
    EXPECT_EQ(m_log->Count(file + "\"t4: bob@example..org\" skipped: its target is no valid address"), 1);
    // A key an earlier line gave is skipped with both lines named; the earlier one counts.
    EXPECT_EQ(m_log->Count(file + "16 \"dup: bob\" skipped: line 15 names the key <dup> already and counts"), 1);
    EXPECT_EQ(m_log->Count(file + "17 \"DUP: carol\" skipped: line 15 names the key <dup> already and counts"), 1);
    EXPECT_EQ(m_log->Count("skipped"), 6);
}

// A key written otherwise but naming the same address is the same key: a line that named
// nothing before brackets were read now hides the later one, and is told of.
TEST_F(AliasesTest, ARepeatedKeyIsToldOfWithBothLines) {
    Write("masks", "<a@remote.test>: first@out.test\n# between\n\na@Remote.TEST (again): second@out.test\n");
    CAddressKeyedHash masks;
    ASSERT_TRUE(masks.Load(PathOf("masks").c_str()));
    KVL::CString value;
    ASSERT_TRUE(masks.Lookup("a@remote.test", value));
    EXPECT_STREQ(value, "first@out.test");
    EXPECT_EQ(m_log->Count("\"" + PathOf("masks") + "\": line 4 \"a@Remote.TEST (again): second@out.test\" skipped: "
                           "line 1 names the key <a@remote.test> already and counts"), 1);
}

// An alias whose account is made after the file was read takes mail as soon as the account
// does, before any rescan reads the file again.
TEST_F(AliasesTest, AnAliasToAnAccountMadeSinceTheScanResolvesAtOnce) {
    Aliases("fresh@example.org: newbie\nnew: newbie\nvia@example.org: newbie@example.org\n");
    for (const char* address : {"fresh@example.org", "new@example.org", "via@example.org"})
        EXPECT_EQ(Target(address), "") << address;
    MakeFolder("spool/newbie");
    Write("spool/newbie/config", "");
    Write("spool/newbie/password", "pw");
    for (const char* address : {"fresh@example.org", "new@example.org", "via@example.org"})
        EXPECT_EQ(Target(address), "newbie") << address;
    EXPECT_EQ(Target("other@example.org"), "");
}

// A chain of any length through aliases that wait reaches the account as soon as it is
// made, to the same target a reload then gives; loops among them still lead nowhere.
TEST_F(AliasesTest, AnAliasChainToAnAccountMadeSinceTheScanResolvesAtOnce) {
    Aliases("m@example.org: n@example.org\n"
            "n@example.org: nb\n"
            // through two waiting aliases, the first named before them
            "x@example.org: y@example.org\n"
            "y@example.org: z@example.org\n"
            "z@example.org: nb@example.org\n"
            // local names: an alias that waits stands for its account in a later line
            "l1: nb\n"
            "l2: l1\n"
            "l3@example.org: l2\n"
            // loops, one of them through an alias that waits
            "c1@example.org: c2@example.org\n"
            "c2@example.org: c1@example.org\n"
            "w1@example.org: w2@example.org\n"
            "w2@example.org: w3@example.org\n"
            "w3@example.org: w1@example.org\n"
            "w4@example.org: w1@example.org\n"
            "p1: p2\n"
            "p2: p1\n"
            "r@example.org: n@example.org\n"
            // patterns: a catch-all and a local-name pattern, through a waiting alias and not
            "*@example.net: n@example.org\n"
            "sales-*: nb\n"
            "kept@example.net: carol\n");
    const char* chains[] = {"m@example.org",       "n@example.org",  "x@example.org",  "y@example.org",
                            "z@example.org",       "l1@example.org", "l2@example.org", "l3@example.org",
                            "r+tag@example.org",   "any@example.net", "sales-eu@example.com"};
    const char* loops[] = {"c1@example.org", "c2@example.org", "w1@example.org", "w2@example.org",
                           "w3@example.org", "w4@example.org", "p1@example.org", "p2@example.org"};
    for (const char* address : chains) EXPECT_EQ(Target(address), "") << address;
    for (const char* address : loops) EXPECT_EQ(Target(address), "") << address;
    MakeFolder("spool/nb");
    Write("spool/nb/config", "");
    Write("spool/nb/password", "pw");
    for (int reloaded = 0; reloaded < 2; ++reloaded) {
        for (const char* address : chains) EXPECT_EQ(Target(address), "nb") << address << " " << reloaded;
        for (const char* address : loops) EXPECT_EQ(Target(address), "") << address << " " << reloaded;
        EXPECT_EQ(Target("kept@example.net"), "carol") << reloaded;
        ASSERT_TRUE(GetUsers().Scan());
        ASSERT_TRUE(LoadAliases());
        PreresolveAliases();
    }
}

// A key whose first line waits for its account: a later line takes its mail only until the
// account is made, and loading the file says so; the first line counts then, as a reload
// would have it, for the aliases that lead through the key too.
TEST_F(AliasesTest, ALaterLineOfAKeyThatWaitsIsToldOf) {
    Aliases("k@example.org: nb\n"
            "k@example.org: bob\n"
            "K@Example.org: carol@example.org\n"
            "via@example.org: k@example.org\n"
            "*@example.com: k@example.org\n"
            "w: nb\n"
            "w: nc\n"
            "name: w\n");
    std::string file = "\"" + PathOf("aliases") + "\": line ";
    EXPECT_EQ(m_log->Count(file + "2 \"k@example.org: bob\" counts only until the account nb is made: line 1 names "
                                  "the key <k@example.org> already and counts from then on"),
              1);
    EXPECT_EQ(m_log->Count(file + "3 \"K@Example.org: carol@example.org\" skipped: line 2 names the key "
                                  "<k@example.org> already and counts"),
              1);
    EXPECT_EQ(m_log->Count(file + "7 \"w: nc\" skipped: line 6 names the key <w> already and counts once the "
                                  "account nb is made"),
              1);
    for (const char* address : {"k@example.org", "via@example.org", "any@example.com"})
        EXPECT_EQ(Target(address), "bob") << address;
    for (const char* address : {"w@example.org", "name@example.org"}) EXPECT_EQ(Target(address), "") << address;
    for (const char* account : {"nb", "nc"}) {
        MakeFolder(std::string("spool/") + account);
        Write(std::string("spool/") + account + "/config", "");
        Write(std::string("spool/") + account + "/password", "pw");
    }
    for (int reloaded = 0; reloaded < 2; ++reloaded) {
        for (const char* address :
             {"k@example.org", "via@example.org", "any@example.com", "w@example.org", "name@example.org"})
            EXPECT_EQ(Target(address), "nb") << address << " " << reloaded;
        ASSERT_TRUE(GetUsers().Scan());
        ASSERT_TRUE(LoadAliases());
        PreresolveAliases();
    }
}

// Masquerading and every other file keyed by address read a key as the address it is.
TEST_F(AliasesTest, AddressKeyedFilesReadKeysAsAddresses) {
    Write("masks", "\"o'neil\"@Remote.test: o@out.test\n"
                   "\"john doe\"@remote.test: j@out.test\n"
                   "\"a:b@remote.test\": ab@out.test\n"
                   "Plain@Remote.TEST: Name <p@Out.test>  # kept\n"
                   "<b@remote.test> (bracketed): b@out.test\n");
    CAddressKeyedHash masks;
    ASSERT_TRUE(masks.Load(PathOf("masks").c_str()));
    struct {
        const char *key, *value;
    } expected[] = {
        {"o'neil@remote.test", "o@out.test"}, {"o'neil", "(none)"}, {"\"john doe\"@remote.test", "(none)"},
        {"john doe", "(none)"}, {"a:b@remote.test", "ab@out.test"}, {"Plain@remote.test", "p@out.test"},
        {"b@remote.test", "b@out.test"},
    };
    for (const auto& e : expected) {
        KVL::CString value;
        EXPECT_EQ(masks.Lookup(e.key, value) ? std::string(value) : std::string("(none)"), e.value) << e.key;
    }
    EXPECT_EQ(masks.GetCount(), 4);
    // A save finds each line's key again: the lines stay in their order with their comments,
    // written as they were read.
    masks.SetAt("o'neil@remote.test", "n@out.test");
    ASSERT_TRUE(masks.Save());
    EXPECT_EQ(Read("masks"), "o'neil@remote.test: n@out.test\n\"a:b@remote.test\": ab@out.test\n"
                             "Plain@remote.test: p@out.test\t# kept\nb@remote.test: b@out.test\n");
}

// What a save writes, a load reads back the same: quotes in a value never move a key's end.
TEST_F(AliasesTest, ASavedFileLoadsAsItWasSaved) {
    Write("masks", "\"A:\"\":\"\n\"B:\": x@out.test\n\"c\"@remote.test: \"y\"@out.test\n");
    CAddressKeyedHash masks;
    ASSERT_TRUE(masks.Load(PathOf("masks").c_str()));
    masks.SetAt("new:key@remote.test", "z@out.test");
    ASSERT_TRUE(masks.Save());
    std::string saved = Read("masks");
    CAddressKeyedHash again;
    ASSERT_TRUE(again.Load(PathOf("masks").c_str()));
    EXPECT_EQ(again.GetCount(), masks.GetCount());
    for (auto it = masks.GetIterator(); it.HasNext(); it.Advance()) {
        KVL::CString value;
        EXPECT_TRUE(again.Lookup(it.GetKey(), value)) << it.GetKey();
        EXPECT_EQ(std::string(value), std::string(it.GetValue())) << it.GetKey();
    }
    EXPECT_EQ(saved, "\"B:\": x@out.test\nc@remote.test: y@out.test\n\"new:key@remote.test\": z@out.test\n");
}

TEST_F(AliasesTest, RecipientResolution) {
    Aliases("postmaster: alice\n"
            "info@example.org: bob\n"
            "fwd: someone@external.example\n"
            "*@example.net: carol\n"
            "alice@example.net: bob\n"
            "*@example.com: carol\n"
            "sales*@example.com: bob\n"
            "bounce@example.org: @bounce\n");
    struct {
        const char *address, *target;
    } cases[] = {
        {"alice", "alice"},
        {"alice@example.org", "alice"},
        {"alice+tag@example.org", "alice"},
        {"alice+tag+more@example.org", "alice"},
        {"alice+tag", "alice"},
        {"+tag@example.org", ""},
        {"Alice@example.org", "alice"},      // local parts are matched without regard to case
        {"ALICE+Tag@Example.org", "alice"},
        {"nobody@example.org", ""},
        {"postmaster@example.org", "alice"}, // the local name applies to every domain
        {"POSTMASTER@example.org", "alice"}, // aliases ignore case
        {"info@example.org", "bob"},
        {"INFO@Example.org", "bob"},
        {"fwd@example.org", "someone@external.example"},
        {"anyone@example.net", "carol"},     // catch-all
        {"bob@example.net", "carol"},        // the catch-all comes before the account
        {"alice@example.net", "bob"},        // the address itself comes before the catch-all
        {"sales-eu@example.com", "bob"},     // the longer pattern wins
        {"support@example.com", "carol"},
        {"bounce@example.org", "@bounce"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Target(c.address), c.target) << c.address;
}

TEST_F(AliasesTest, DelimiterIsConfigurable) {
    Aliases("");
    KVL::GetConfig().SetString("LocalPart.Delimiter", "-x");
    EXPECT_EQ(GetLocalPartDelimiter(), '-');
    EXPECT_EQ(Target("alice-tag@example.org"), "alice");
    EXPECT_EQ(Target("alice+tag@example.org"), "");
    EXPECT_TRUE(HasLocalPartDelimiter("a-b"));
    EXPECT_FALSE(HasLocalPartDelimiter("a+b"));
    KVL::GetConfig().SetString("LocalPart.Delimiter", "");
    EXPECT_EQ(GetLocalPartDelimiter(), '+');
    EXPECT_EQ(Target("alice+tag@example.org"), "alice");
    EXPECT_TRUE(HasLocalPartDelimiter("a+b"));
    EXPECT_FALSE(HasLocalPartDelimiter("a-b"));
    EXPECT_FALSE(HasLocalPartDelimiter(nullptr));
}

TEST_F(AliasesTest, PreresolutionFlattensChainsAndDropsLoops) {
    Aliases("loop1@example.org: loop2@example.org\n"
            "loop2@example.org: loop1@example.org\n"
            "direct@example.org: alice@example.org\n"
            "x@example.org: y@example.org\n"
            "y@example.org: z@example.org\n"
            "z@example.org: bob\n"
            "self@example.org: self+again@example.org\n"
            "away@example.org: nobody@example.org\n"
            "out: someone@external.example\n"
            "refused@example.org: @bounce\n"
            "postmaster: carol\n");
    struct {
        const char *key, *value;
    } expected[] = {
        {"loop1@example.org", "(none)"},
        {"loop2@example.org", "(none)"},
        {"direct@example.org", "alice"},
        {"x@example.org", "bob"},
        {"y@example.org", "bob"},
        {"z@example.org", "bob"},
        {"self@example.org", "(none)"},
        {"away@example.org", "(none)"},
        {"out", "someone@external.example"},
        {"refused@example.org", "@bounce"},
        {"postmaster", "carol"},
    };
    for (const auto& e : expected) EXPECT_EQ(Stored(e.key), e.value) << e.key;
    EXPECT_EQ(Target("x@example.org"), "bob");

    // The account carol goes away: a new pre-resolution drops the aliases to it.
    KVL::CDirectory::Delete(PathOf("spool/carol").c_str());
    ASSERT_TRUE(GetUsers().Scan());
    PreresolveAliases();
    EXPECT_EQ(Stored("postmaster"), "(none)");
    EXPECT_EQ(Stored("x@example.org"), "bob");
}

// A text in memory is read as the same bytes in a file would be: what a change would make
// of the aliases is known before it is written.
TEST_F(AliasesTest, TextLoadsAsTheFileWould) {
    std::string text = "# a comment\r\npostmaster: alice\r\nearly: later\nlater: bob\nInfo@Example.org: bob\n"
                       "info@example.org: carol\nx@example.org: y@example.org\ny@example.org: later\n"
                       "\"q:k\": alice\nlast: carol";
    Write("aliases", text);
    CAliases file, memory;
    ASSERT_TRUE(file.Load(PathOf("aliases").c_str()));
    ASSERT_TRUE(memory.LoadText(KVL::CString(text.c_str())));
    EXPECT_EQ(memory.GetAcceptedCount(), file.GetAcceptedCount());
    EXPECT_EQ(memory.GetFaultyCount(), file.GetFaultyCount());
    EXPECT_EQ(memory.GetCount(), file.GetCount());
    for (auto it = file.GetIterator(); it.HasNext(); it.Advance()) {
        KVL::CString value;
        EXPECT_TRUE(memory.Lookup(it.GetKey(), value)) << it.GetKey().GetBuffer();
        EXPECT_EQ(std::string(value), std::string(it.GetValue())) << it.GetKey().GetBuffer();
    }
    EXPECT_TRUE(memory.GetPath().IsEmpty());
    ASSERT_TRUE(memory.LoadText(""));
    EXPECT_EQ(memory.GetCount(), 0);
}

// A map that counts one more account (one a change is about to make) validates, resolves
// and pre-resolves with it; the user database stays as it is.
TEST_F(AliasesTest, AMapMayCountAnAccountToBe) {
    class CWithNewAccount : public CAliases {
    protected:
        bool IsAccount(const KVL::CString& name) const override {
            return name == "dora" || CAliases::IsAccount(name);
        }
    };
    std::string text = "left@example.net: dora\nname: dora\nvia@example.net: dora@example.org\n";
    CWithNewAccount planned;
    ASSERT_TRUE(planned.LoadText(text.c_str()));
    planned.Preresolve();
    CAliases now;
    ASSERT_TRUE(now.LoadText(text.c_str()));
    now.Preresolve();
    EXPECT_EQ(now.GetCount(), 0);
    EXPECT_EQ(planned.GetCount(), 3);
    for (const char* address : {"left@example.net", "via@example.net", "dora@example.com", "name@example.com"})
        EXPECT_EQ(std::string(planned.Resolve(address)), "dora") << address;
    EXPECT_FALSE(GetUsers().IsAccount("dora"));
}

TEST_F(AliasesTest, MissingFileOrFolderKeepsTheOldAliases) {
    Aliases("postmaster: alice\n");
    unlink(PathOf("aliases").c_str());
    EXPECT_FALSE(LoadAliases());
    EXPECT_EQ(Target("postmaster"), "alice");
    unsetenv("MAILCONFIGDIR");
    EXPECT_FALSE(LoadAliases());
}

// A lookup during a reload sees the old flattened aliases or the new ones, never a
// missing alias or an unflattened chain.
TEST_F(AliasesTest, ReloadIsSeenWhole) {
    Aliases("x@example.org: y@example.org\ny@example.org: z@example.org\nz@example.org: bob\n"
            "*@example.net: carol\nsales*@example.net: alice\n");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop)
            if (ResolveRecipient("x@example.org") != "bob" || ResolveRecipient("anyone@example.net") != "carol" ||
                ResolveRecipient("sales-eu@example.net") != "alice")
                ++wrong;
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(LoadAliases());
        PreresolveAliases();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
}
