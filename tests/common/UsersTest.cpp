// The user database over the spool folder, the password schemes and the per-login account.
#include <cerrno>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "MailTestSupport.h"
#include "common/Users.h"
#include "kvl/CIPv4Address.h"

namespace {

// Fixture for the user-database tests: every test starts with an empty spool folder named in the
// configuration as SpoolDir and a configured Quota of 5. TearDown clears every configuration key,
// so a setting made by one test, such as Global.Enable, never reaches the next.
class UsersTest : public MailTest {
protected:
    void SetUp() override {
        // The base SetUp runs before any folder is made or any path is resolved.
        MailTest::SetUp();
        MakeFolder("spool");
        KVL::GetConfig().SetString("SpoolDir", PathOf("spool").c_str());
        // This is the value GetQuota returns for an account whose config gives no Quota, as alice
        // and the removed-config step below show.
        KVL::GetConfig().SetString("Quota", "5");
    }
    void TearDown() override {
        KVL::GetConfig().RemoveAll();
        MailTest::TearDown();
    }
    // Builds one account folder. A null password leaves out the password file and an empty config
    // string writes no config file, so Account("dave", "", "") yields an empty password file and
    // no config.
    void Account(const std::string& name, const char* password, const std::string& config = "") {
        MakeFolder("spool/" + name);
        if (password) Write("spool/" + name + "/password", password);
        if (!config.empty()) Write("spool/" + name + "/config", config);
    }
    // Encodes the password with the account name as key. A failed encoding is recorded by
    // EXPECT_TRUE, but the text is still returned.
    static std::string Vex(const char* name, const char* password) {
        KVL::CString text;
        EXPECT_TRUE(EncodeVexcrypt(name, password, text));
        return text.GetBuffer();
    }
};

}  // namespace

// Of the eleven entries in the spool folder, Load keeps seven: alice, bob, carol, dave, erin,
// frank and gina. Upper (upper case), .hidden (leading dot), notes (a plain file) and linked (a
// symbolic link) are left out.
TEST_F(UsersTest, ScanAndPasswordCases) {
    // Blanks around the first line are trimmed and later lines are ignored, so the stored password
    // is "secret word".
    Account("alice", "  secret word \t\r\nsecond line\n");
    // The config's "Password: vexcrypt" makes GetPassword decode the stored text with the account
    // name, giving back "Tr0ub4dor&3".
    Account("bob", (Vex("bob", "Tr0ub4dor&3") + "\n").c_str(), "Password: vexcrypt\n");
    Account("carol", nullptr);
    Account("dave", "", "");
    Account("erin", "   \n");
    Account("frank", (Vex("frank", "pw") + "\n").c_str(), "Password: VexCrypt\n");  // other case: plain
    Account("gina", "x", "Quota: 10\nMaxSize: 2048\n");
    Account("Upper", "x");
    Account(".hidden", "x");
    Write("spool/notes", "not an account");
    // The link points at alice's folder, yet IsAccount("linked") must stay false.
    ASSERT_EQ(symlink(PathOf("spool/alice").c_str(), PathOf("spool/linked").c_str()), 0);

    CUsers users;
    ASSERT_TRUE(users.Load(PathOf("spool").c_str()));
    EXPECT_EQ(users.GetUserCount(), 7);
    // The skipped upper-case folder is logged exactly once, during Load.
    EXPECT_EQ(m_log->Count("account folder \"Upper\" holds upper-case letters and is skipped", 4), 1);

    struct Case {
        const char* name;
        bool known;
        bool hasPassword;
        std::string password;
        const char* logged;
    } cases[] = {
        {"alice", true, true, "secret word", nullptr},
        {"bob", true, true, "Tr0ub4dor&3", nullptr},
        {"carol", true, false, "", "could not open password file"},
        {"dave", true, false, "", "could not read password file"},
        {"erin", true, false, "", "password file of account \"erin\" holds no password"},
        {"frank", true, true, Vex("frank", "pw"), nullptr},
        {"gina", true, true, "x", nullptr},
        {"upper", false, false, "", nullptr},
        {"Upper", false, false, "", nullptr},
        {".hidden", false, false, "", nullptr},
        {"notes", false, false, "", nullptr},
        {"linked", false, false, "", nullptr},
        {"ALICE", false, false, "", nullptr},
    };
    // Every case checks IsAccount and GetPassword together. The password text is compared only
    // where one is expected, and the log count only where a message is named, so the unknown names
    // also prove that GetPassword fails for them.
    for (const auto& c : cases) {
        EXPECT_EQ(users.IsAccount(c.name), c.known) << c.name;
        KVL::CString password;
        EXPECT_EQ(users.GetPassword(c.name, password), c.hasPassword) << c.name;
        if (c.hasPassword) {
            EXPECT_EQ(std::string(password), c.password) << c.name;
        }
        if (c.logged) {
            EXPECT_EQ(m_log->Count(c.logged, 3), 1) << c.name;
        }
    }
    EXPECT_EQ(users.GetQuota("alice"), 5u);  // the program's default
    // With no MaxSize anywhere, the lookup gives 0.
    EXPECT_EQ(users.GetMaxSize("alice"), 0u);
    // gina's own config overrides the configured default of 5.
    EXPECT_EQ(users.GetQuota("gina"), 10u);
    EXPECT_EQ(users.GetMaxSize("gina"), 2048u);
    // An unknown name gets 0, not the default.
    EXPECT_EQ(users.GetQuota("nobody"), 0u);
    CUserEntry entry;
    ASSERT_TRUE(users.GetEntry("gina", entry));
    // GetQuotaBytes counts the quota in units of 1048576 bytes, so 10 gives 10485760.
    EXPECT_EQ(entry.GetQuotaBytes(), 10ULL * 1048576);
}

// Both limits come to 2^33 bytes, beyond 32 bits: Quota 8192 x 1048576 and MaxSize 8388608 x 1024.
// A 32-bit product would wrap to 0 and miss the expected values.
TEST_F(UsersTest, LimitsDoNotWrap) {
    Account("big", "x", "Quota: 8192\nMaxSize: 8388608\n");
    CUsers users;
    ASSERT_TRUE(users.Load(PathOf("spool").c_str()));
    CUserEntry entry;
    ASSERT_TRUE(users.GetEntry("big", entry));
    EXPECT_EQ(entry.GetQuotaBytes(), 8ULL << 30);
    EXPECT_EQ(entry.GetMaxSizeBytes(), 8ULL << 30);
}

// The entry is read again through GetEntry and GetMaxSize with no Scan in between, so each step
// checks that a changed config file is noticed at the next lookup.
TEST_F(UsersTest, ChangedConfigFileAppliesAtTheNextLookup) {
    Account("dave", "x", "Quota: 7\nMaxSize: 100\n");
    CUsers users;
    ASSERT_TRUE(users.Load(PathOf("spool").c_str()));
    ASSERT_EQ(users.GetQuota("dave"), 7u);
    std::string path = PathOf("spool/dave/config");
    // Base time for the file times set in each step.
    long now = static_cast<long>(::time(nullptr));
    struct {
        const char* name;
        const char* text;  // null: the file is removed
        bool renamed;      // written aside and renamed over it, as the tools do
        unsigned quota, maxSize;
    } cases[] = {
        // Same size, rewritten in place: only the time tells.
        {"quota in place", "Quota: 1\nMaxSize: 100\n", false, 1, 100},
        {"max size by hand", "Quota: 1\nMaxSize: 300\n", false, 1, 300},
        {"renamed over", "Quota: 2\n", true, 2, 0},
        {"removed: program default", nullptr, false, 5, 0},
        {"made again", "MaxSize: 9\n", false, 5, 9},
    };
    // Step counter: the written file's times become now+10, now+20 and so on, one later per step.
    int step = 0;
    for (const auto& c : cases) {
        // Removing the file must bring back the configured default quota of 5 and a MaxSize of 0.
        if (c.text == nullptr) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        } else {
            // A renamed step writes config.tmp, sets its time and then renames it over config, so
            // config is replaced by a new file rather than rewritten.
            std::string target = c.renamed ? path + ".tmp" : path;
            // Write takes a path relative to the test area, so the PathOf("") prefix is cut off.
            Write(target.substr(PathOf("").size()), c.text);
            // A distinct time for each step, as a write after a while would have.
            timespec times[2] = {{now + 10 * ++step, 0}, {now + 10 * step, 0}};
            ::utimensat(AT_FDCWD, target.c_str(), times, 0);
            // The time is set before the rename, so the renamed file already carries it.
            if (c.renamed) {
                ASSERT_EQ(::rename(target.c_str(), path.c_str()), 0);
            }
        }
        CUserEntry entry;
        ASSERT_TRUE(users.GetEntry("dave", entry)) << c.name;
        // The quota is read from the entry and MaxSize through the CUsers lookup, so both ways of
        // reading see the change.
        EXPECT_EQ(entry.nQuota, c.quota) << c.name;
        EXPECT_EQ(users.GetMaxSize("dave"), c.maxSize) << c.name;
    }
    CUserEntry none;
    // GetEntry reports false for a name with no account folder.
    EXPECT_FALSE(users.GetEntry("nobody", none));
}

// Loading a missing folder fails and logs the caught error. The change monitor falls back to
// polling file times, says so once, and ten polls then report no change.
TEST_F(UsersTest, MissingSpoolFolderFailsAndFailedRescanKeepsTheAccounts) {
    CUsers users;
    EXPECT_FALSE(users.Load(PathOf("nothing").c_str()));
    EXPECT_EQ(m_log->Count("caught at Common/Users:", 3), 1);
    // Without a folder to watch the monitor looks at its times, told once.
    EXPECT_EQ(m_log->Count("polling its file times instead", 4), 1);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(users.PollChanges());

    Account("alice", "secret");
    // A later Load of an existing folder succeeds on the same object.
    ASSERT_TRUE(users.Load(PathOf("spool").c_str()));
    ASSERT_EQ(rename(PathOf("spool").c_str(), PathOf("moved").c_str()), 0);
    // With the spool folder renamed away, Scan fails but keeps the account list from the last good
    // load, so alice stays known.
    EXPECT_FALSE(users.Scan());
    EXPECT_TRUE(users.IsAccount("alice"));
}

// Create takes the spool folder from the SpoolDir setting and logs that it creates the user list.
// When that folder is missing it fails and logs its own line.
TEST_F(UsersTest, CreateReadsTheSpoolFolderFromTheConfiguration) {
    Account("alice", "secret");
    CUsers users;
    EXPECT_TRUE(users.Create());
    EXPECT_EQ(m_log->Count("creating user-list...", 6), 1);
    EXPECT_TRUE(users.IsAccount("alice"));
    KVL::GetConfig().SetString("SpoolDir", PathOf("nothing").c_str());
    EXPECT_FALSE(users.Create());
    EXPECT_EQ(m_log->Count("could not create user-list", 3), 1);
}

// A lookup during a rescan never misses an account that stays.
TEST_F(UsersTest, RescanNeverHidesAnAccount) {
    // Fifty accounts. The reader thread checks every seventh one (user0, user7, ... user49, eight
    // names) in a loop while the main thread rescans a hundred times.
    for (int i = 0; i < 50; ++i) Account("user" + std::to_string(i), "pw");
    CUsers users;
    ASSERT_TRUE(users.Load(PathOf("spool").c_str()));
    // Atomics let both threads use the stop flag and the miss count without a data race.
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        while (!stop)
            for (int i = 0; i < 50; i += 7)
                if (!users.IsAccount(("user" + std::to_string(i)).c_str())) ++misses;
    });
    for (int i = 0; i < 100; ++i) users.Scan();
    stop = true;
    // The reader is joined before misses is read, so every lookup it made is counted.
    reader.join();
    EXPECT_EQ(misses.load(), 0);
}

// Only a new folder directly in the spool folder is reported as a change. Files anywhere, folders
// inside an account and hidden folders are not.
TEST_F(UsersTest, MonitorReportsAccountFoldersOnly) {
    Account("alice", "secret");
    CUsers users;
    ASSERT_TRUE(users.Load(PathOf("spool").c_str()));
    // This first poll drains whatever the Load produced, so each step below starts with no change
    // pending.
    users.PollChanges();
    // Passwords are read at each login and limits when their file changes: nothing inside
    // an account folder needs a watch, so none is made there.
    struct Step {
        const char* file;
        bool reported;
    } steps[] = {
        {"spool/alice/config", false},
        {"spool/alice/1.eml", false},
        {"spool/password", false},
        {"spool/alice/password", false},
        {"spool/alice/PASSWORD", false},
    };
    // Each write is followed by two polls: the first shows whether the write was reported, the
    // second that nothing of it is left over.
    for (const auto& s : steps) {
        Write(s.file, "changed");
        EXPECT_EQ(users.PollChanges(), s.reported) << s.file;
        EXPECT_FALSE(users.PollChanges()) << s.file;
    }
    MakeFolder("spool/alice/INBOX.sub");
    EXPECT_FALSE(users.PollChanges());
    // A hidden folder would not be an account, so it is not reported either.
    MakeFolder("spool/.hidden");
    EXPECT_FALSE(users.PollChanges());
    // A new account: its folder is reported, and its password is read at the next login.
    MakeFolder("spool/newbie");
    EXPECT_TRUE(users.PollChanges());
    Write("spool/newbie/password", "fresh");
    // The Scan adds newbie to the list; from then on the password is read from its file at each
    // lookup.
    users.Scan();
    KVL::CString password;
    EXPECT_TRUE(users.GetPassword("newbie", password));
    EXPECT_EQ(std::string(password.GetBuffer()), "fresh");
    Write("spool/newbie/password", "fresher");
    // There is no Scan between the two writes. GetPassword reads the file each time, so it returns
    // "fresher".
    EXPECT_TRUE(users.GetPassword("newbie", password));
    EXPECT_EQ(std::string(password.GetBuffer()), "fresher");
}

// SplitPath splits a path under the spool folder into the account name and the rest. On failure
// both outputs are emptied, which is why their "x" start values are expected to become "".
TEST_F(UsersTest, SplitPathCases) {
    Account("alice", "x");
    CUsers users;
    ASSERT_TRUE(users.Load(PathOf("spool").c_str()));
    std::string spool = PathOf("spool");
    struct Case {
        std::string path;
        bool ok;
        const char *name, *rest;
    } cases[] = {
        {spool + "/alice/INBOX/1.eml", true, "alice", "INBOX/1.eml"},
        {spool + "/alice", true, "alice", ""},
        {spool + "/bob/1.eml", false, "", ""},
        {spool + "2/alice/1.eml", false, "", ""},
        {"/elsewhere/alice/1.eml", false, "", ""},
        {spool, false, "", ""},
    };
    // The split fails for bob (no account), for ".../spool2" (the spool path appears only as a
    // text prefix) and for the spool folder itself. The bare account folder gives an empty rest.
    for (const auto& c : cases) {
        KVL::CString name = "x", rest = "x";
        EXPECT_EQ(users.SplitPath(c.path.c_str(), name, rest), c.ok) << c.path;
        EXPECT_EQ(std::string(name), c.name) << c.path;
        EXPECT_EQ(std::string(rest), c.rest) << c.path;
    }
}

// Each password character becomes four hex digits. 'w' (0x77) x 'l' (0x6c) = 0x3234 completes
// "2a703234". With the one-letter name "a" the key repeats, and 'w' x 'a' gives 0x2d17.
TEST(Vexcrypt, SchemeCases) {
    struct Case {
        const char *account, *stored, *password;
    } cases[] = {
        // 'p' (0x70) x 'a' (0x61) = 0x2a70, ...
        {"al", "2a703234", "pw"},
        {"AL", "2a703234", "pw"},         // the key is lower-cased
        {"a", "2a702d17", "pw"},          // a short name repeats
        {"alongname", "2a703234", "pw"},  // a long one is used from its start
        {"al", "2a70323", "p\x07"},       // a short last group decodes what it has
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(DecodeVexcrypt(c.account, c.stored)), c.password) << c.stored;
    KVL::CString text;
    // Encoding yields exactly the text decoded in the first case.
    EXPECT_TRUE(EncodeVexcrypt("al", "pw", text));
    EXPECT_EQ(std::string(text), "2a703234");
    // Round trips through a long key and through passwords with blanks and punctuation.
    for (const char* pw : {"x", "correct horse battery staple", "~!@#$%^&*()"}) {
        ASSERT_TRUE(EncodeVexcrypt("alice.example.org", pw, text));
        EXPECT_EQ(std::string(DecodeVexcrypt("alice.example.org", text)), pw);
    }
    // A password holding the byte 0xe4, and an empty account name, both make EncodeVexcrypt fail.
    EXPECT_FALSE(EncodeVexcrypt("al", "p\xe4ss", text));
    EXPECT_FALSE(EncodeVexcrypt("", "pw", text));
}

TEST_F(UsersTest, AccountFolderAndPasswordFileAreCreatedPrivate) {
    // A mask of 0 keeps the process mask from narrowing the modes, so the 0700 folder and 0600
    // password file checked below come from the code itself. The old mask is restored once the
    // password file is written.
    mode_t old = umask(0);
    EXPECT_TRUE(CreateAccountFolder(PathOf("spool").c_str(), "alice.example.org"));
    // Already there: not made a second time, so that no two callers both make it.
    errno = 0;
    EXPECT_FALSE(CreateAccountFolder(PathOf("spool").c_str(), "alice.example.org"));
    EXPECT_EQ(errno, EEXIST);
    // The refused names include empty and dot names, path separators, upper case, blanks, control
    // characters, quotes, "..", and "@".
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "Alice", "a b", "a\nb", "../x", "a\"b", "a..b", "a@b"})
        EXPECT_FALSE(CreateAccountFolder(PathOf("spool").c_str(), bad)) << bad;
    struct stat st {};
    ASSERT_EQ(stat(PathOf("spool/alice.example.org").c_str(), &st), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    KVL::CString text;
    ASSERT_TRUE(EncodeVexcrypt("alice.example.org", "secret", text));
    WritePasswordFile(PathOf("spool/alice.example.org").c_str(), text);
    umask(old);
    ASSERT_EQ(stat(PathOf("spool/alice.example.org/password").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The password file holds the encoded text followed by one newline.
    EXPECT_EQ(Read("spool/alice.example.org/password"), std::string(text) + "\n");
    // With this config the stored text is decoded, giving back "secret".
    Write("spool/alice.example.org/config", "Password: vexcrypt\n");
    CUsers users;
    ASSERT_TRUE(users.Load(PathOf("spool").c_str()));
    KVL::CString password;
    ASSERT_TRUE(users.GetPassword("alice.example.org", password));
    EXPECT_EQ(std::string(password), "secret");
}

namespace {

// Test account that counts calls to OnLoaded and returns the preset result. Each case can then
// show whether Load reached the hook and how a false from it is reported.
class CTestAccount : public CAccount {
public:
    // "IMAP4" matches the prefix of the "IMAP4.Enable" key in bob's config.
    CTestAccount() : CAccount("IMAP4") {}
    bool OnLoaded() override {
        ++loads;
        return succeed;
    }
    bool succeed = true;
    int loads = 0;
};

}  // namespace

TEST_F(UsersTest, AccountLoadResults) {
    Account("alice", "secret");
    Account("bob", "secret", "IMAP4.Enable: 0\n");
    Account("carol", nullptr);
    // This fills the shared database from GetUsers(), which CAccount::Load consults, unlike the
    // local CUsers objects used above.
    ASSERT_TRUE(GetUsers().Load(PathOf("spool").c_str()));
    KVL::GetConfig().SetString("Global.Enable.ACL", "192.0.2.7,198.51.100.1");

    // Helper for owned IPv4 addresses. The cases keep raw pointers, which stay valid while remote,
    // listed and loopback live.
    auto address = [](const char* text) {
        auto* a = new KVL::CIPv4Address;
        a->Set(text);
        return std::unique_ptr<KVL::IIPAddress>(a);
    };
    auto remote = address("203.0.113.5"), listed = address("198.51.100.1"), loopback = address("127.0.0.1");
    struct Case {
        const char *user, *password;
        KVL::IIPAddress* client;
        bool onLoaded;
        int expected;
    } cases[] = {
        {"alice", "secret", remote.get(), true, CAccount::loaded},
        {"alice", "Secret", remote.get(), true, CAccount::wrongPassword},
        {"alice", nullptr, remote.get(), true, CAccount::wrongPassword},
        {"nobody", "secret", remote.get(), true, CAccount::unknownAccount},
        {"", "secret", remote.get(), true, CAccount::unknownAccount},
        {nullptr, "secret", remote.get(), true, CAccount::unknownAccount},
        {"carol", "", remote.get(), true, CAccount::unknownAccount},
        {"../alice", "secret", remote.get(), true, CAccount::unknownAccount},
        {"bob", "secret", remote.get(), true, CAccount::serviceDisabled},
        {"bob", "secret", nullptr, true, CAccount::serviceDisabled},
        {"bob", "secret", listed.get(), true, CAccount::loaded},
        {"bob", "secret", loopback.get(), true, CAccount::loaded},
        {"alice", "secret", remote.get(), false, CAccount::loadFailed},
    };
    // A fresh account for each case, so loads counts only that case.
    for (const auto& c : cases) {
        CTestAccount account;
        account.succeed = c.onLoaded;
        EXPECT_EQ(account.Load(c.user, c.password, c.client), c.expected) << (c.user ? c.user : "(null)");
        // OnLoaded runs only for loaded and loadFailed; every refusal returns before reaching it.
        EXPECT_EQ(account.loads, c.expected == CAccount::loaded || c.expected == CAccount::loadFailed ? 1 : 0);
    }
    CTestAccount account;
    ASSERT_EQ(account.Load("alice", "secret", remote.get()), CAccount::loaded);
    EXPECT_EQ(std::string(account.GetFolder()), PathOf("spool/alice"));
    // Logged twice: once for the empty name and once for the null one.
    EXPECT_EQ(m_log->Count("no user name specified", 3), 2);
    // Only the case whose OnLoaded returns false logs this.
    EXPECT_EQ(m_log->Count("loading the account failed", 3), 1);

    // Global.Enable 0 switches the service off for accounts that do not say otherwise.
    KVL::GetConfig().SetString("Global.Enable", "0");
    CTestAccount off;
    // alice's config has no IMAP4.Enable, so the global setting applies.
    EXPECT_EQ(off.Load("alice", "secret", remote.get()), CAccount::serviceDisabled);
}

// An account made since the last scan exists at once when it stands complete in the spool
// folder; anything less (half made, a link, a name no account may have) is no account.
TEST_F(UsersTest, AccountMadeSinceTheScanIsFoundInTheSpoolFolder) {
    // The Load runs before any of the folders below exist, so they can be found only by lookup,
    // not by scan.
    Account("alice", "x");
    ASSERT_TRUE(GetUsers().Load(PathOf("spool").c_str()));
    CUsers& users = GetUsers();
    // Of the new folders only newbie and nopass count; both hold a config file under a valid name.
    // nopass shows that an empty password file does not stop a folder from counting, while
    // halfway, which has a password but no config, does not count.
    Account("newbie", "fresh", "Quota: 3\n");
    Account("nopass", "", "Quota: 4\n");
    Account("halfway", "pw");  // the folder and its password, no config yet
    MakeFolder("spool/empty");
    Account("Capital", "pw", "Quota: 1\n");
    Account(".removed-1-1", "pw", "Quota: 1\n");
    Account("linkedcfg", "pw");
    // linkedcfg's config is a link to newbie's, and that keeps linkedcfg from counting.
    ASSERT_EQ(symlink(PathOf("spool/newbie/config").c_str(), PathOf("spool/linkedcfg/config").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("spool/newbie").c_str(), PathOf("spool/linked").c_str()), 0);
    struct Case {
        const char* name;
        bool known;
        unsigned quota;
    } cases[] = {
        {"newbie", true, 3}, {"nopass", true, 4},   {"halfway", false, 0},      {"empty", false, 0},
        {"capital", false, 0}, {"Capital", false, 0}, {".removed-1-1", false, 0}, {"linkedcfg", false, 0},
        {"linked", false, 0},  {"..", false, 0},     {"nobody", false, 0},
    };
    // A name with a slash never reaches a nested file.
    EXPECT_FALSE(users.IsAccount("newbie/config"));
    for (const auto& c : cases) {
        EXPECT_EQ(users.IsAccount(c.name), c.known) << c.name;
        EXPECT_EQ(users.GetQuota(c.name), c.quota) << c.name;
        KVL::CString name, rest;
        // SplitPath must agree with IsAccount for each name.
        EXPECT_EQ(users.SplitPath((PathOf("spool/") + c.name + "/1.eml").c_str(), name, rest), c.known) << c.name;
    }
    EXPECT_EQ(users.GetUserCount(), 1) << "the table is left to the rescan";
    KVL::CString password;
    ASSERT_TRUE(users.GetPassword("newbie", password));
    EXPECT_EQ(std::string(password), "fresh");
    CTestAccount login;
    // Load uses the same lookup: newbie logs in without a scan, and halfway stays unknown.
    EXPECT_EQ(login.Load("newbie", "fresh", nullptr), CAccount::loaded);
    EXPECT_EQ(login.Load("halfway", "pw", nullptr), CAccount::unknownAccount);

    // Removed (renamed away, as a removal does): gone at once, nothing of it kept.
    ASSERT_EQ(rename(PathOf("spool/newbie").c_str(), PathOf("spool/.removed-1-2").c_str()), 0);
    // After the rename, lookups, passwords and logins fail at once, without a scan.
    EXPECT_FALSE(users.IsAccount("newbie"));
    EXPECT_FALSE(users.GetPassword("newbie", password));
    EXPECT_EQ(login.Load("newbie", "fresh", nullptr), CAccount::unknownAccount);
    // The scan's rules differ from the lookup's: halfway, empty and linkedcfg, refused above, are
    // counted now.
    ASSERT_TRUE(users.Scan());
    EXPECT_TRUE(users.IsAccount("nopass"));
    EXPECT_EQ(users.GetUserCount(), 5);  // alice, nopass, halfway, empty, linkedcfg; Capital skipped
}

// In these cases valid names use lower-case letters and ". - _ +", never start with a dot, and
// hold no slash, blank, "*" or "?".
TEST(AccountNames, OnlyNamesTheUserListCanShow) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"alice", true}, {"a.b-c_d+e", true}, {"", false},   {".hidden", false}, {"a/b", false},
        {"a b", false},  {"Alice", false},    {"a*", false}, {"a?b", false},     {"*", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidAccountName(c.name), c.valid) << c.name;
}

// IsNewAccountName is stricter than IsValidAccountName: names refused here, such as "a..b" or
// "a@b", still pass the older check.
TEST(AccountNames, ANewOneIsALocalPartAnAddressCarriesUnquoted) {
    for (const char* name : {"alice", "o'neil", "x.y.z", "a#b", "~a{b}|c", "a=b!c$d&e^f_g`h", "a+b", "-a"})
        EXPECT_TRUE(IsNewAccountName(name)) << name;
    // The first run no address reaches, "a%b" no login (a login name's "%" is read as
    // "."); the rest are no folder names at all.
    for (const char* name : {"a\"b", "a<b", "a>b", "a,b", "a@b", "a(b", "a)b", "a;b", "a:b", "a[b", "a]b", "a..b",
                             "a.", ".a", "a%b", "%", "", "a*b", "a?b", "a/b", "Alice", "a b", "a\\b", "\xc3\xa4"})
        EXPECT_FALSE(IsNewAccountName(name)) << name;
    // Such names made before stay accounts.
    for (const char* name : {"a\"b", "a,b", "a..b", "a@b", "a%b"}) EXPECT_TRUE(IsValidAccountName(name)) << name;
}
