// Changes of the aliases judged by the map the servers would load after them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/Domains.h"
#include "common/Users.h"
#include "webadmin/AliasEffect.h"
#include "webadmin/WebAccess.h"

namespace {

const char* const kBase = "bob@example.org: bob\n"
                          "fw@example.org: ext@remote.test\n"
                          "carol@other.org: carol\n";

class AliasEffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("webadmin-effect-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir / "spool");
        for (const char* account : {"bob", "carol", "stray", "in.example.org"}) {
            std::filesystem::create_directories(m_dir / "spool" / account);
            std::ofstream(m_dir / "spool" / account / "password") << "pw\n";
        }
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
        std::ofstream(m_dir / "domains") << "example.org\nOther.org\n";
        std::ofstream(m_dir / "vorq_access") << "admin: " << EncodeWebPassword("admin", "pw") << "/*\n"
                                              << "eddy: " << EncodeWebPassword("eddy", "pw") << "/example.org\n"
                                              << "sid: " << EncodeWebPassword("sid", "pw") << "/mail.other.org\n";
        ASSERT_TRUE(GetServerKey(m_key));
        ASSERT_TRUE(GetUsers().Load((m_dir / "spool").c_str()));
        ASSERT_TRUE(LoadDomains());
    }
    void TearDown() override {
        GetUsers().RemoveAll();
        unsetenv("MAILCONFIGDIR");
        std::filesystem::remove_all(m_dir);
    }
    CWebAccess Login(const std::string& user) {
        std::string stored = EncodeWebPassword(user, "pw");
        return CWebAccess("plovix=" + MakeSessionCookie(m_key, user, stored, GetSessionGeneration(user),
                                                        std::time(nullptr) + 3600));
    }
    std::filesystem::path m_dir;
    std::string m_key;
};

}  // namespace

TEST_F(AliasEffectTest, AnAddressNewlyReachingAnAccountNeedsTheAccountToBeTheUsers) {
    CWebAccess eddy = Login("eddy"), admin = Login("admin");
    ASSERT_TRUE(eddy.IsLoggedIn());
    // other.org takes all its other mail: bob is reached from there by no same-name delivery.
    std::string before = std::string(kBase) + "hop@other.org: fw@example.org\n*@other.org: ext@remote.test\n";
    struct {
        const char* after;  // lines added to before
        bool allowed;
    } cases[] = {
        {"new@example.org: carol\n", false},               // another domain's account
        {"new@example.org: CAROL+x@Other.ORG\n", false},    // any spelling of its address
        {"new@example.org: carol@example.org\n", false},   // the same name in the user's domain
        {"*@example.org: carol@other.org\n", false},       // a catch-all
        {"new@example.org: stray\n", false},               // an account no address reaches
        {"new@example.org: Bob+x@EXAMPLE.org\n", true},    // the user's own account
        {"new@example.org: fw@example.org\n", true},       // a forwarding of the user's
        {"fw@example.org: bob\n", true},   // hop@other.org follows to bob: bob stays the user's
        {"new@example.org: carol\ncarol: ext@remote.test\n", false},  // a name key below the line
    };
    for (const auto& c : cases) {
        // A changed key's first line takes the new target: put the change before the rest.
        std::string after = std::string(c.after) + before;
        CAliasChange change(eddy);
        change.Load(before, after, "");
        EXPECT_EQ(change.CheckAttachments().empty(), c.allowed) << c.after;
        CAliasChange byAdmin(admin);
        byAdmin.Load(before, after, "");
        EXPECT_EQ(byAdmin.CheckAttachments(), "") << c.after;
    }
    // Without it bob@other.org is delivered to bob, which is then no account of the user's.
    CAliasChange open(eddy);
    open.Load(kBase, std::string("new@example.org: bob\n") + kBase, "");
    EXPECT_EQ(open.CheckAttachments(), "Fehler: Zugriff verweigert.");
    // Where an address goes once its own line is gone is no attachment.
    CAliasChange removal(eddy);
    removal.Load(std::string("fw: carol\n") + kBase, std::string("fw: carol\n") + "bob@example.org: bob\n", "");
    EXPECT_EQ(removal.CheckAttachments(), "");
}

TEST_F(AliasEffectTest, ALineTheServersWouldDropIsNamedWithItsReason) {
    CWebAccess eddy = Login("eddy");
    struct {
        const char* text;
        const char *key, *target, *reason;  // reason empty: in force
    } cases[] = {
        {"carol: @bounce\nfw@example.org: carol\n", "fw@example.org", "carol", "weiter oben stehenden Eintrag"},
        {"fw@example.org: carol\ncarol: @bounce\n", "fw@example.org", "carol", ""},
        {"a@example.org: b@example.org\nb@example.org: a@example.org\n", "a@example.org", "b@example.org",
         "Schleife"},
        {"a@example.org: nobody@example.org\n", "a@example.org", "nobody@example.org", "Schleife"},
        {"a@gone.org: bob\n", "a@gone.org", "bob", "keine lokale Domain"},
        {"a@example.org: x@remote.test\n", "a@example.org", "x@remote.test", ""},
        // The first line of an address counts, in any spelling; the target as the servers read it.
        {"a@example.org: x@remote.test\nA@example.org: bob\n", "a@example.org", "x@remote.test", ""},
        {"A@example.org: bob\na@example.org: x@remote.test\n", "a@example.org", "x@remote.test",
         "anderer Schreibweise"},
        {"<a@example.org>: X@Remote.TEST\n", "a@example.org", "X@Remote.TEST", ""},
        {"own: bob\na@example.org: own\n", "a@example.org", "own", ""},  // an earlier name for an account
        // An earlier name that is the account's own name: the mail would go elsewhere.
        {"carol: bob\na@example.org: carol\n", "a@example.org", "carol", "ersetzen"},
        {"a@example.org: carol\ncarol: bob\n", "a@example.org", "carol", ""},
    };
    for (const auto& c : cases) {
        CAliasChange change(eddy);
        change.Load("", c.text, "");
        std::string message = change.CheckInForce(c.key, c.target);
        if (*c.reason == 0) EXPECT_EQ(message, "") << c.text;
        else EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << message;
    }
}

TEST_F(AliasEffectTest, ANewMailboxIsJudgedByWhoWouldReachIt) {
    CWebAccess eddy = Login("eddy"), admin = Login("admin");
    struct {
        const char* text;
        const char* account;
        const char* outside;  // the address that reaches it from outside, or empty
    } cases[] = {
        // A plain name: another domain's delivery by the same name, whatever lines that
        // domain has now (it may drop them at any time).
        {"neu@example.org: neu\n", "neu", "neu@other.org"},
        {"neu@example.org: neu\n*@other.org: carol\n", "neu", "neu@other.org"},
        {"neu@example.org: neu\nneu@other.org: carol\n", "neu", "neu@other.org"},
        // The user's own form is reached only by lines that name it.
        {"neu@example.org: neu.example.org\n", "neu.example.org", ""},
        {"neu@example.org: neu.example.org\nleft@other.org: neu.example.org\n", "neu.example.org",
         "left@other.org"},
        {"neu@example.org: neu.example.org\nall: neu.example.org\n", "neu.example.org", "all"},
        {"neu@example.org: neu.example.org\nall: neu@example.org\n", "neu.example.org", ""},
        {"neu@example.org: neu.example.org\nhop@other.org: x@other.org\nx@other.org: neu.example.org\n",
         "neu.example.org", "hop@other.org"},
        // A line kept for a removed domain, which adding the domain again puts in force.
        {"neu@example.org: neu.example.org\nold@gone.org: neu.example.org\n", "neu.example.org", "old@gone.org"},
        {"neu@example.org: neu.example.org\nold@gone.org: neu@example.org\n", "neu.example.org", ""},
    };
    for (const auto& c : cases) {
        CAliasChange change(eddy);
        change.Load(kBase, std::string(kBase) + c.text, c.account);
        EXPECT_EQ(change.AddressFromOutside(c.account, true), c.outside) << c.text;
        CAliasChange byAdmin(admin);
        byAdmin.Load(kBase, std::string(kBase) + c.text, c.account);
        EXPECT_EQ(byAdmin.AddressFromOutside(c.account, true), "") << c.text;
    }
    CAliasChange change(eddy);
    change.Load(kBase, std::string(kBase) + "neu@example.org: neu\nold@gone.org: neu\n", "neu");
    for (const char* name : {"bob.other.org", "x.y.OTHER.org", "bob.gone.org"})
        EXPECT_TRUE(change.TakesOutsideLogin(name)) << name;
    for (const char* name : {"bob.example.org", "other.org", "bobother.org", "bob"})
        EXPECT_FALSE(change.TakesOutsideLogin(name)) << name;
    EXPECT_FALSE(CAliasChange(admin).TakesOutsideLogin("bob.other.org"));
    // A subdomain of another domain: the longest domain that ends the name is the one whose
    // address the login stands for.
    std::ofstream(m_dir / "domains") << "example.org\nOther.org\nmail.other.org\n";
    ASSERT_TRUE(LoadDomains());
    EXPECT_TRUE(CAliasChange(eddy).TakesOutsideLogin("bob.mail.other.org"));
    CWebAccess sid = Login("sid");
    ASSERT_TRUE(sid.IsLoggedIn());
    CAliasChange bySid(sid);
    for (const char* name : {"info.mail.other.org", "a.b.MAIL.other.org"}) EXPECT_FALSE(bySid.TakesOutsideLogin(name));
    for (const char* name : {"info.other.org", "info.example.org"}) EXPECT_TRUE(bySid.TakesOutsideLogin(name));
}

TEST_F(AliasEffectTest, AnAccountIsTheUsersWhenNoAddressOutsideReachesItButThroughTheUsersOwn) {
    CWebAccess eddy = Login("eddy");
    // other.org takes all its other mail: no delivery by the same name from there.
    const char* closed = "*@other.org: ext@remote.test\n";
    struct {
        const char* text;  // before kBase
        const char* account;
        const char* outside;  // the address that reaches it from outside, or empty
        bool mayUse;
    } cases[] = {
        {closed, "bob", "", true},
        {closed, "carol", "carol@other.org", false},
        {closed, "stray", "", false},  // no address of the user's
        {"", "bob", "bob@other.org", false},  // delivered to bob by the same name
        {"bob@other.org: carol\n", "bob", "", true},
        {"b*@other.org: carol\n", "bob", "", true},
        {"in@example.org: in.example.org\n", "in.example.org", "", true},  // the user's own form
        {"hop@other.org: Bob+x@EXAMPLE.org\n*@other.org: carol\n", "bob", "", true},
        {"fw@example.org: bob\nhop@other.org: fw@example.org\n*@other.org: carol\n", "bob", "", true},
        {"*@other.org: catch@example.org\ncatch@example.org: bob\n", "bob", "", true},
        {"hop@other.org: bob\n*@other.org: carol\n", "bob", "hop@other.org", false},
        {"hop@other.org: x@other.org\nx@other.org: bob@example.org\n*@other.org: carol\n", "bob", "", true},
        {"hop@other.org: x@other.org\nx@other.org: bob\n*@other.org: carol\n", "bob", "hop@other.org", false},
        {"all: bob\n", "bob", "all", false},
        {"b?b: bob\n", "bob", "b?b", false},
        // Lines kept for a removed domain: its own lines and, once it is added again, its
        // delivery by the same name.
        {"shared@gone.org: bob\n*@other.org: carol\n", "bob", "shared@gone.org", false},
        {"x@gone.org: x@remote.test\n*@other.org: carol\n", "bob", "bob@gone.org", false},
        {"*@gone.org: x@remote.test\n*@other.org: carol\n", "bob", "", true},
        // A line the servers drop whose domain is a pattern names no domain that could be
        // added again: it hides no delivery by the same name.
        {"*@*.org: carol\n", "bob", "bob@other.org", false},
        {"bob@oth?r.org: carol\n", "bob", "bob@other.org", false},
    };
    for (const auto& c : cases) {
        CAliasChange change(eddy);
        std::string text = std::string(c.text) + kBase;
        change.Load(text, text, "");
        EXPECT_EQ(change.AddressFromOutside(c.account, false), c.outside) << c.text << c.account;
        EXPECT_EQ(change.MayUseAccount(c.account), c.mayUse) << c.text << c.account;
    }
}
