// The web user table and the names, rights and domains the pages and vorqadmin accept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "webadmin/WebAccess.h"
#include "webadmin/WebUserTable.h"

namespace {

class WebUserTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // MAILCONFIGDIR points at a folder for this process, so the table reads and writes
        // vorq_access there.
        m_dir = std::filesystem::temp_directory_path() / ("webadmin-users-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Read() {
        std::ifstream in(m_dir / "vorq_access");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path m_dir;
};

}  // namespace

TEST_F(WebUserTableTest, OperationsKeepTheOtherPartOfTheValue) {
    std::string old = EncodeWebPassword("old", "pw");
    // The rights part here mixes semicolon and space as separators, and the stored password is the
    // old form.
    std::ofstream(m_dir / "vorq_access") << "# users\nold: " << old << "/a.org;b.org c.org\n";
    CWebUserTable users;
    ASSERT_TRUE(users.LoadUsers());
    CStringListEx rights;
    ASSERT_TRUE(users.GetRights("old", rights));
    EXPECT_EQ(rights, (CStringListEx{{"a.org", "b.org", "c.org"}}));  // every separator reads
    // AddUser refuses an existing name, and a new user starts with no rights.
    EXPECT_FALSE(users.AddUser("old", "x"));
    ASSERT_TRUE(users.AddUser("New", "secret"));
    ASSERT_TRUE(users.GetRights("New", rights));
    EXPECT_TRUE(rights.empty());
    rights = CStringListEx{{"x.org", "*.y.org"}};
    ASSERT_TRUE(users.SetRights("New", rights));
    ASSERT_TRUE(users.SetRights("old", CStringListEx{{"a.org"}}));
    // SetRights fails for a user that is not in the table.
    EXPECT_FALSE(users.SetRights("nobody", rights));
    ASSERT_TRUE(users.Save());
    CConfigMap saved;
    ASSERT_TRUE(saved.LoadFromConfigDir("vorq_access", "MAILCONFIGDIR"));
    // Save joins rights with a single ",", keeps old's stored password unchanged and keeps the
    // comment line at the top.
    EXPECT_EQ(saved.GetString("old", ""), old + "/a.org");  // one separator on write
    std::string value = saved.GetString("New", "");
    EXPECT_EQ(value.substr(value.find('/')), "/x.org,*.y.org");
    EXPECT_TRUE(VerifyWebPassword("New", "secret", value.substr(0, value.find('/'))));
    EXPECT_EQ(Read().rfind("# users\nold:", 0), 0u);
    // SetPassword replaces only the stored password, so the rights part stays "/a.org".
    ASSERT_TRUE(users.SetPassword("old", "pw2"));
    ASSERT_TRUE(users.RemoveUser("New"));
    EXPECT_FALSE(users.RemoveUser("new"));  // names compare exactly
    ASSERT_TRUE(users.Save());
    ASSERT_TRUE(saved.LoadFromConfigDir("vorq_access", "MAILCONFIGDIR"));
    EXPECT_FALSE(saved.Contains("New"));
    value = saved.GetString("old", "");
    EXPECT_TRUE(VerifyWebPassword("old", "pw2", value.substr(0, value.find('/'))));
    EXPECT_EQ(value.substr(value.find('/')), "/a.org");
}

TEST_F(WebUserTableTest, ChangesOfOneUserFromManyProcessesAllStay) {
    std::ofstream(m_dir / "vorq_access") << "# users\nadmin: " << EncodeWebPassword("admin", "pw") << "/*\n";
    constexpr int kProcesses = 6, kRights = 8;
    std::vector<pid_t> children;
    // Six forked processes each make eight changes. Each change uses a fresh table and one Change
    // call that reads the rights, appends one and saves. If no change overwrites another, admin
    // ends with its "*" plus all 48 new rights.
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit ends the child without running the exit handlers and stdio flushes it copied from
        // the parent.
        if (pid == 0) {
            bool ok = true;
            for (int r = 0; r < kRights; ++r) {
                CWebUserTable users;
                ok = ok && users.Change(false, [&] {
                    CStringListEx rights;
                    users.GetRights("admin", rights);
                    rights.push_back("d" + std::to_string(p) + "-" + std::to_string(r) + ".test");
                    return users.SetRights("admin", rights);
                }) == CStorableMap::EUpdate::kDone;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CWebUserTable users;
    ASSERT_TRUE(users.LoadUsers());
    CStringListEx rights;
    ASSERT_TRUE(users.GetRights("admin", rights));
    EXPECT_EQ(rights.size(), 1u + kProcesses * kRights);
    EXPECT_EQ(Read().rfind("# users\n", 0), 0u);
    // A refused change saves nothing; a missing file is started only when asked to.
    EXPECT_EQ(users.Change(false, [] { return false; }), CStorableMap::EUpdate::kRefused);
    std::filesystem::remove(m_dir / "vorq_access");
    // With the file gone, Change with false answers kNotLoaded. With true it starts the file and
    // saves the callback's change.
    EXPECT_EQ(users.Change(false, [] { return true; }), CStorableMap::EUpdate::kNotLoaded);
    EXPECT_EQ(users.Change(true, [&] { return users.AddUser("first", "pw"); }), CStorableMap::EUpdate::kDone);
    EXPECT_TRUE(std::filesystem::exists(m_dir / "vorq_access"));
}

TEST_F(WebUserTableTest, LoginRehashesTheOldFormAndCostsOneDerivationAlways) {
    std::string old = EncodeWebPassword("olga", "pw-olga");
    std::string salted = HashWebPassword("pw-sam");
    std::ofstream(m_dir / "vorq_access") << "olga: " << old << "/a.org,b.org\nsam: " << salted << "/*\n";
    struct Case {
        const char* user;
        std::string password;
        bool valid;
    } cases[] = {
        {"nobody", "pw-olga", false},  // unknown: the same work as a known user
        {"bad name", "x", false},
        {"olga", "wrong", false},      // old form, wrong password: not rehashed
        {"sam", "wrong", false},
        // A NUL is no login: the key derivation would pad "pw-sam" with NULs alike.
        {"sam", std::string("pw-sam\0", 7), false},
        {"sam", std::string("pw-sam\0\0", 8), false},
        {"olga", std::string("pw-olga\0", 8), false},
        {"sam", std::string("pw\0-sam", 7), false},
        {"sam", "pw-sam", true},
        {"olga", "pw-olga", true},     // old form: rehashed
        {"olga", "pw-olga", true},     // now the salted form
        {"olga", "wrong", false},
    };
    // Every call costs exactly one key derivation, whatever the user, name or password. The cases
    // run in order: olga's old form is rehashed by her first good login and checked in salted form
    // after that.
    for (const Case& c : cases) {
        long before = CountKeyDerivations();
        std::string stored;
        EXPECT_EQ(CheckWebLogin(c.user, c.password, stored), c.valid) << c.user << " " << c.password;
        EXPECT_EQ(CountKeyDerivations() - before, 1) << c.user << " " << c.password;
        CWebUserTable users;
        ASSERT_TRUE(users.LoadUsers());
        std::string now;
        // After a good login, the returned stored form equals the one in the file, and it is
        // salted.
        if (c.valid) {
            ASSERT_TRUE(users.GetStoredPassword(c.user, now));
            EXPECT_EQ(stored, now);
            EXPECT_TRUE(IsSaltedWebPassword(now)) << now;
        }
    }
    // The old form is gone from the file, olga's rights are kept, and sam's already salted form is
    // left as it was.
    EXPECT_EQ(Read().find(old), std::string::npos);
    CWebUserTable users;
    ASSERT_TRUE(users.LoadUsers());
    CStringListEx rights;
    ASSERT_TRUE(users.GetRights("olga", rights));
    EXPECT_EQ(rights, (CStringListEx{{"a.org", "b.org"}}));
    std::string sam;
    ASSERT_TRUE(users.GetStoredPassword("sam", sam));
    EXPECT_EQ(sam, salted);
}

TEST(WebNames, UserNamesRightsAndDomains) {
    // User names refuse ":", "#", a newline, "/", ",", ";", "=", a space and non-ASCII bytes.
    // Among these are the key's colon, the comment mark, and the slash before the rights.
    for (const char* ok : {"admin", "Bob.Smith", "x-1_y@z"}) EXPECT_TRUE(IsValidWebUserName(ok)) << ok;
    for (const char* bad : {"", "x\nevil", "a:b", "a#b", "a/b", "a,b", "a;b", "a b", "a=b", "\xE4"})
        EXPECT_FALSE(IsValidWebUserName(bad)) << bad;
    for (const char* ok : {"*", "example.org", "*.example.org", "ex?mple.org"}) EXPECT_TRUE(IsValidRight(ok)) << ok;
    // Rights may hold the wildcards "*" and "?", but not the characters that split the rights
    // list, nor "/".
    for (const char* bad : {"", "a,b", "a b", "a;b", "a/b", "a\n"}) EXPECT_FALSE(IsValidRight(bad)) << bad;
    // 63 characters is the longest label allowed, and 64 fails.
    std::string label63(63, 'a'), label64(64, 'a');
    for (std::string ok : {std::string("localhost"), std::string("a-b--c.example.org"), label63 + ".org",
                           std::string("EXAMPLE.org")})
        EXPECT_TRUE(IsValidDomainName(ok)) << ok;
    // A label may not start or end with a hyphen, though "--" inside is allowed. The last case has
    // four labels of 63 characters and three dots, 255 in all, and fails on its length although
    // each label is valid.
    for (std::string bad : {std::string(""), std::string(".a"), std::string("a."), std::string("a..b"),
                            std::string("-a.org"), std::string("a-.org"), label64 + ".org", std::string("a b"),
                            std::string("a_b.org"), std::string("\xE4.org"),
                            (label63 + ".") + (label63 + ".") + (label63 + ".") + label63})
        EXPECT_FALSE(IsValidDomainName(bad)) << bad;
}
