// Stored password forms, the session cookie and the access check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "webadmin/Cgi.h"
#include "webadmin/MailConfigView.h"
#include "webadmin/WebAccess.h"

TEST(WebPassword, StoredFormsVerify) {
    // An empty user name gives an empty stored form, whatever the password.
    EXPECT_EQ(EncodeWebPassword("", "secret"), "");
    // The case of the user name does not change the old form.
    EXPECT_EQ(EncodeWebPassword("ab", "AB"), EncodeWebPassword("AB", "AB"));
    EXPECT_EQ(EncodeWebPassword("a", "B"), "1902");  // 0x61 * 0x42
    // The byte 0xFF counts as -1, so 0x61 * -1 = -97, which is written as the 32-bit hex ffffff9f.
    EXPECT_EQ(EncodeWebPassword("a", "\xFF"), "ffffff9f");
    EXPECT_TRUE(VerifyWebPassword("Admin", "pw", EncodeWebPassword("Admin", "pw")));
    EXPECT_FALSE(VerifyWebPassword("Admin", "px", EncodeWebPassword("Admin", "pw")));
    // An empty stored form never verifies, not even with an empty password.
    EXPECT_FALSE(VerifyWebPassword("admin", "", ""));
    std::string hash = HashWebPassword("pw");
    // The salted form starts with "pbkdf2$" and differs on each call. It still verifies the same
    // password, and it is case-sensitive in that password.
    EXPECT_EQ(hash.rfind("pbkdf2$", 0), 0u);
    EXPECT_NE(hash, HashWebPassword("pw"));  // salted
    EXPECT_TRUE(VerifyWebPassword("admin", "pw", hash));
    EXPECT_FALSE(VerifyWebPassword("admin", "pW", hash));
    // A malformed salted form fails rather than matching.
    EXPECT_FALSE(VerifyWebPassword("admin", "pw", "pbkdf2$x$zz$00"));
    // A password with a NUL byte fails in both forms, even when the old form was made from that
    // same password.
    EXPECT_FALSE(VerifyWebPassword("admin", std::string("pw\0", 3), hash));
    EXPECT_FALSE(VerifyWebPassword("Admin", std::string("pw\0", 3), EncodeWebPassword("Admin", std::string("pw\0", 3))));
}

TEST(WebCookies, FindsTheCookieByItsName) {
    std::string value;
    // The name must match a whole cookie name, so "xplovix" does not count as "plovix".
    EXPECT_TRUE(FindCookie("a=1; plovix=u,1,m; b=2", "plovix", value));
    EXPECT_EQ(value, "u,1,m");
    EXPECT_FALSE(FindCookie("xplovix=u,1,m", "plovix", value));
    EXPECT_FALSE(FindCookie("", "plovix", value));
}

class WebAccessTest : public ::testing::Test {
protected:
    // Each user is written as "stored password/rights". admin may manage every domain. dom has two
    // patterns split by comma, semicolon and space. none has only separators and so no domain at
    // all. GetServerKey then creates or reads the key file.
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("webadmin-access-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
        std::ofstream(m_dir / "vorq_access") << "admin: " << EncodeWebPassword("admin", "pw") << "/*\n"
                                              << "dom: " << HashWebPassword("pw2") << "/,example.org; *.example.net\n"
                                              << "none: " << EncodeWebPassword("none", "x") << "/,;\n";
        ASSERT_TRUE(GetServerKey(m_key));
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // Builds the cookie a login would set. It is signed with the server key over the user, the
    // stored password part before "/", the current session generation, and an expiry offset
    // seconds from now. A negative offset gives an expired cookie.
    std::string Cookie(const std::string& user, long offset = 3600) {
        CConfigMap access;
        access.LoadFromConfigDir("vorq_access", "MAILCONFIGDIR");
        std::string value = access.GetString(user.c_str(), "");
        return "plovix=" + MakeSessionCookie(m_key, user, value.substr(0, value.find('/')), GetSessionGeneration(user),
                                             std::time(nullptr) + offset);
    }
    std::filesystem::path m_dir;
    std::string m_key;
};

TEST_F(WebAccessTest, KeyFileIsPrivate) {
    auto perms = std::filesystem::status(m_dir / "vorq_key").permissions();
    // Only the owner may read and write the key file. A second call reads the same key back rather
    // than making a new one.
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string again;
    ASSERT_TRUE(GetServerKey(again));
    EXPECT_EQ(again, m_key);
}

TEST_F(WebAccessTest, PlantedKeyIsRefusedWithoutWaiting) {
    const std::filesystem::path key = m_dir / "vorq_key", target = m_dir / "target";
    const std::string known = std::string(64, 'a') + "\n";
    using Plant = void (*)(const std::filesystem::path& target, const std::filesystem::path& key);
    // Each case puts something other than a private regular file at the key path. GetServerKey
    // must then fail, leave its output empty and leave the target's text unchanged. Opening a FIFO
    // for reading blocks until a writer appears, so a plain open would hang the FIFO case.
    struct Case {
        const char* name;
        Plant plant;
    } cases[] = {
        {"FIFO", [](const auto&, const auto& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); }},
        {"symbolic link", [](const auto& t, const auto& k) { std::filesystem::create_symlink(t, k); }},
        {"hard link", [](const auto& t, const auto& k) { std::filesystem::create_hard_link(t, k); }},
        {"folder", [](const auto&, const auto& k) { std::filesystem::create_directory(k); }},
        {"readable by others",
         [](const auto& t, const auto& k) {
             std::filesystem::copy_file(t, k);
             std::filesystem::permissions(k, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all is used because an earlier case may have left a folder at the key path.
        std::filesystem::remove_all(key);
        std::filesystem::remove(target);
        std::ofstream(target) << known;
        std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        c.plant(target, key);
        std::string got;
        EXPECT_FALSE(GetServerKey(got));
        EXPECT_TRUE(got.empty());
        std::ifstream in(target);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, known);
    }
}

TEST_F(WebAccessTest, SignedCookieLogsIn) {
    CWebAccess admin(Cookie("admin"));
    EXPECT_TRUE(admin.IsLoggedIn());
    EXPECT_TRUE(admin.IsAdministrator());
    // The cookie is found between other cookies of the header.
    CWebAccess dom("x=1; " + Cookie("dom") + "; y=2");
    ASSERT_TRUE(dom.IsLoggedIn());
    EXPECT_FALSE(dom.IsAdministrator());
    EXPECT_TRUE(dom.MayManageDomain("example.org"));
    // "*.example.net" matches a name below it but not example.net itself. Matching is
    // case-sensitive, so "EXAMPLE.ORG" fails.
    EXPECT_TRUE(dom.MayManageDomain("mail.example.net"));
    EXPECT_FALSE(dom.MayManageDomain("example.net"));
    EXPECT_FALSE(dom.MayManageDomain("EXAMPLE.ORG"));
    EXPECT_FALSE(dom.MayManageDomain("other.org"));
}

TEST_F(WebAccessTest, ForgedExpiredOrOldCookiesAreRefused) {
    // "plovix=" has 7 characters, so the replace case swaps "admin" for "dom" and has admin's
    // signature checked as dom's.
    struct Case {
        std::string cookie;
        const char* diagnostic;
    } cases[] = {
        {"", "Could not read cookie"},
        {"plovix=admin", "damaged [1]"},
        {"plovix=nobody,1,2", "damaged [2]"},
        {"plovix=," , "damaged [1]"},
        {"plovix=admin," + EncodeWebPassword("admin", "pw"), "damaged [1]"},  // the old stored form
        {Cookie("admin").replace(7, 5, "dom"), "Wrong password"},              // another user's MAC
        {Cookie("admin", -10), "Session expired"},
        {Cookie("none"), "not allowed to configure any domains"},
    };
    // Each bad cookie leaves the user logged out, with exactly one diagnostic that contains the
    // given fragment.
    for (const Case& c : cases) {
        CWebAccess access(c.cookie);
        EXPECT_FALSE(access.IsLoggedIn()) << c.cookie;
        ASSERT_EQ(access.GetDiagnostics().size(), 1u) << c.cookie;
        EXPECT_NE(access.GetDiagnostics()[0].find(c.diagnostic), std::string::npos) << access.GetDiagnostics()[0];
    }
}

TEST_F(WebAccessTest, LogoutEndsEveryCookieOfTheUserOnly) {
    std::string admin = Cookie("admin"), dom = Cookie("dom");
    // Ending the sessions changes the user's generation, so the cookie made before now fails as a
    // wrong password. dom's cookie still logs in, and so does an admin cookie made afterwards with
    // the new generation. Two calls leave the generation at "2".
    ASSERT_TRUE(EndWebSessions("admin"));
    CWebAccess copied(admin);
    EXPECT_FALSE(copied.IsLoggedIn());
    ASSERT_EQ(copied.GetDiagnostics().size(), 1u);
    EXPECT_NE(copied.GetDiagnostics()[0].find("Wrong password"), std::string::npos);
    EXPECT_TRUE(CWebAccess(dom).IsLoggedIn());
    EXPECT_TRUE(CWebAccess(Cookie("admin")).IsLoggedIn());  // a new login works
    ASSERT_TRUE(EndWebSessions("admin"));
    EXPECT_EQ(GetSessionGeneration("admin"), "2");
}

TEST_F(WebAccessTest, OversizedBodyIsNotCalledForged) {
    // A body that carries the session token passes the check with an empty answer.
    CWebAccess admin(Cookie("admin"));
    CCgiRequest posted("POST", "", "token=" + admin.GetToken());
    EXPECT_EQ(admin.RefuseChange(posted), "");
    setenv("REQUEST_METHOD", "POST", 1);
    // A default-built request reads its method and length from the environment, and one byte over
    // kMaxContentLength must give the size message rather than the forged-form one. The variables
    // are removed at once, so no later request sees them.
    setenv("CONTENT_LENGTH", std::to_string(kMaxContentLength + 1).c_str(), 1);
    CCgiRequest large;
    unsetenv("REQUEST_METHOD");
    unsetenv("CONTENT_LENGTH");
    EXPECT_NE(admin.RefuseChange(large).find("zu gro"), std::string::npos) << admin.RefuseChange(large);
    // A wrong token gives the message for a change that did not come from a form.
    EXPECT_NE(admin.RefuseChange(CCgiRequest("POST", "", "token=0")).find("nicht aus einem Formular"),
              std::string::npos);
}

TEST(AliasInput, AddressesAndTargetsThatCannotChangeTheFile) {
    // Addresses may not hold a newline, "#", ":", a space, a second "@" or a non-ASCII byte, nor
    // start or end with a dot. "*" is allowed as the local part.
    for (const char* ok : {"a@b", "a.b@c.d", "*@example.org", "x-y+z@[1.2.3.4]"}) EXPECT_TRUE(IsValidAliasAddress(ok)) << ok;
    for (const char* bad : {"", "a", "a@b\nc: d", "a#b@c", "a:b@c", "a b@c", ".a@b", "a@b.", "a@b@c", "a\xE4@b"})
        EXPECT_FALSE(IsValidAliasAddress(bad)) << bad;
    for (const char* ok : {"bob", "a.b", "a@b", "a@b.c", "a@[1.2.3.4]"}) EXPECT_TRUE(IsValidTarget(ok)) << ok;
    // Targets also refuse "..", a slash, capitals, runs of dots and a leading dot.
    for (const char* bad : {"", "..", "../x", "a/b", "Bob", "a@b#c", "a@b\r\nx: y", "a:b", ".a@b", "a..b@c"})
        EXPECT_FALSE(IsValidTarget(bad)) << bad;
    // A name without a domain is a key too (of every domain); an address key as above.
    for (const char* ok : {"carol", "car*", "a.b", "a@b"}) EXPECT_TRUE(IsValidAliasKey(ok)) << ok;
    for (const char* bad : {"", ".a", "a b", "a:b", "a#b", "a\nb: c", "a@b@c", "a\xE4"})
        EXPECT_FALSE(IsValidAliasKey(bad)) << bad;
}
