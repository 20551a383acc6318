// Domain, backup and filter lists and the address tests over them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MailFolder.h"
#include "common/Address.h"
#include "common/Domains.h"
#include "common/MailFilter.h"
#include "common/Message.h"

namespace {

// Copies the entries into strings so whole lists compare with EXPECT_EQ.
std::vector<std::string> Entries(const KVL::CStringList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.GetCount(); ++i) out.emplace_back(list.GetAt(i).GetBuffer());
    return out;
}

}  // namespace

// The fixture points MAILCONFIGDIR at the test folder, so the list files written there are the
// ones loaded.
class Lists : public MailFolderTest {};

TEST_F(Lists, LocalDomains) {
    // Text after # and empty lines are dropped and blanks around an entry trimmed; the entry keeps
    // its letter case.
    Write("domains", "Example.ORG\n# comment\n\n  mail.example.net  # second\n");
    ASSERT_TRUE(LoadDomains());
    EXPECT_EQ(Entries(GetLocalDomains()), (std::vector<std::string>{"Example.ORG", "mail.example.net"}));
    EXPECT_EQ(GetLocalDomains().Find("example.org"), 0);
    EXPECT_EQ(GetLocalDomains().Find("example.org", 0), -1);
    EXPECT_EQ(GetLocalDomains().Find("MAIL.example.net", 0), 1);
    struct Case {
        const char* address;
        bool local;
    } cases[] = {
        {"bob", true}, {"", false}, {"x@example.org", true}, {"x@MAIL.EXAMPLE.NET", true},
        {"x@other.org", false}, {"x@", false}, {"@example.org", true},
    };
    // An address without @ counts as local, an empty one or one with nothing after the @ does not;
    // the domain is compared regardless of case, and an empty part before the @ still leaves a
    // local domain local.
    for (const auto& c : cases) EXPECT_EQ(IsLocalAddress(c.address), c.local) << c.address;
    EXPECT_FALSE(IsLocalAddress(nullptr));

    // With no configuration folder named the domains file is not found and loading fails; TearDown
    // restores the variable.
    unsetenv("MAILCONFIGDIR");
    EXPECT_FALSE(LoadDomains());
}

TEST_F(Lists, BackupAliasesRestrictOnlyTheDomainsTheyName) {
    Write("backupdomains", "a.example\nB.example\n");
    // Only lines naming one address in a backup domain become aliases: the c.example address, the
    // line without @, the quoted name with a blank and the line of two addresses are dropped, the
    // quotes round o'neil are removed and the address in angle brackets is taken from its display
    // name.
    Write("backupaliases", "INFO@A.EXAMPLE\nsales@c.example\nno-at-sign\n\"o'neil\"@a.example\n"
                           "\"john doe\"@a.example\nShop <shop@a.example> (the shop)\na@a.example, b@a.example\n");
    ASSERT_TRUE(LoadBackupDomains());
    ASSERT_TRUE(LoadBackupAliases());
    // An alias keeps the case of its local part, with its domain lowered; B.example, named by no
    // alias, gets "*@B.example" and so accepts every address.
    EXPECT_EQ(Entries(GetBackupAliases()),
              (std::vector<std::string>{"INFO@a.example", "o'neil@a.example", "shop@a.example", "*@B.example"}));
    struct Case {
        const char* address;
        bool backupDomain;
        bool alias;
    } cases[] = {
        {"info@a.example", true, true},  {"other@a.example", true, false}, {"anyone@b.example", true, true},
        {"sales@c.example", false, false}, {"a.example", false, false},     {"", false, false},
        {"o'neil@a.example", true, true},  {"\"john doe\"@a.example", true, false}, {"john@a.example", true, false},
        {"shop@a.example", true, true},    {"b@a.example", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsBackupDomain(c.address), c.backupDomain) << c.address;
        EXPECT_EQ(IsBackupAlias(c.address), c.alias) << c.address;
    }

    // Without the file every backup domain accepts every address: the aliases of the
    // file loaded before are gone.
    std::remove(PathOf("backupaliases").c_str());
    // With the aliases file gone, loading still succeeds and leaves only the wildcard for the one
    // domain now listed.
    Write("backupdomains", "d.example\n");
    ASSERT_TRUE(LoadBackupDomains());
    EXPECT_TRUE(LoadBackupAliases());
    EXPECT_EQ(Entries(GetBackupAliases()), std::vector<std::string>{"*@d.example"});
    EXPECT_TRUE(IsBackupAlias("x@D.example"));
}

TEST_F(Lists, Blocklist) {
    Write("blocklist", "*.spam.example\n192.0.2.*  # a network\nhelo-name\n");
    ASSERT_TRUE(LoadNetFilter("blocklist"));
    // The result is the index of the matching entry; "*.spam.example" matches a host below the
    // domain regardless of case, but not the domain itself.
    EXPECT_EQ(MatchBlocklist("host.SPAM.example"), 0);
    EXPECT_EQ(MatchBlocklist("spam.example"), -1);
    EXPECT_EQ(MatchBlocklist("192.0.2.77"), 1);
    EXPECT_EQ(MatchBlocklist("HELO-NAME"), 2);
    EXPECT_EQ(MatchBlocklist(""), -1);
    // A list whose file is not there (removed, or its key now names another) is empty.
    EXPECT_TRUE(LoadNetFilter("missing"));
    EXPECT_EQ(MatchBlocklist("host.SPAM.example"), -1);
    // One that is there but cannot be read keeps its entries.
    Write("blocklist", "*.spam.example\n");
    ASSERT_TRUE(LoadNetFilter("blocklist"));
    // A link pointing at itself cannot be opened, so loading it fails and the earlier entry still
    // matches.
    ASSERT_EQ(::symlink(PathOf("looped").c_str(), PathOf("looped").c_str()), 0);
    EXPECT_FALSE(LoadNetFilter("looped"));
    EXPECT_EQ(MatchBlocklist("host.SPAM.example"), 0);
}

TEST_F(Lists, ContentFilterEntriesKeepTheirBlanks) {
    // A line of blanks (or of a tab) would match nearly every mail: it is skipped.
    Write("filters", "# only a comment\nViagra\n win \n    \n\t\nfree   # trailing blanks stay\n   # indented\n");
    ASSERT_TRUE(LoadMailFilter("filters"));
    // Blanks inside and around an entry and before a trailing # stay, while lines of blanks, a tab
    // alone or only a comment are skipped.
    EXPECT_EQ(Entries(GetMailFilter()), (std::vector<std::string>{"Viagra", " win ", "free   "}));
    struct Case {
        const char* text;
        bool match;
        const char* entry;
    } cases[] = {
        {"Buy VIAGRA now", true, "viagra"},
        {"win a prize", false, ""},
        {"you win big", true, " win "},
        {"a    b", false, ""},
        {"free   lunch", true, "free   "},
        {"free lunch", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        KVL::CString entry;
        // Matching ignores case and reports the entry lowered, "viagra" for "Viagra"; " win "
        // needs a blank on each side, so a text starting with "win" is missed, and "free   " needs
        // all three blanks.
        EXPECT_EQ(MatchMailFilter(c.text, entry), c.match) << c.text;
        if (c.match) {
            EXPECT_STREQ(entry, c.entry) << c.text;
        }
    }
}

TEST_F(Lists, ContentFilterSearchesDecodedTextParts) {
    Write("filters", "forbidden\n");
    ASSERT_TRUE(LoadMailFilter("filters"));
    struct Case {
        const char* name;
        const char* mail;
        bool match;
    } cases[] = {
        {"subject", "Subject: Forbidden fruit\n\nclean\n", true},
        {"plain text", "Content-Type: text/plain\n\nthis is forbidden\n", true},
        {"upper-case media type", "Content-Type: TEXT/PLAIN\n\nthis is forbidden\n", true},
        {"base64 html",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\nContent-Transfer-Encoding: "
         "BASE64\n\nPHA+Zm9yYmlkZGVuPC9wPg==\n--b--\n",
         true},
        {"quoted-printable split word",
         "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nforbid=\nden\n", true},
        {"octet stream is not searched",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream\n\nforbidden\n--b--\n",
         false},
        {"attached mail is not searched",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\nSubject: x\n\nforbidden\n"
         "--b--\n",
         false},
        {"nested alternative",
         "Content-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: multipart/alternative; "
         "boundary=inner\n\n--inner\nContent-Type: text/plain\n\nclean\n--inner\nContent-Type: text/html\n\n"
         "<b>forbidden</b>\n--inner--\n--outer--\n",
         true},
        {"no content type", "Subject: hi\n\nforbidden\n", false},
    };
    // Only text parts are searched, after their transfer encoding is decoded, base64 named in
    // upper case and quoted-printable with a soft line break inside a word alike; octet-stream and
    // attached-message parts are skipped, nested multiparts are walked, and with no Content-Type
    // only the Subject is searched.
    for (const auto& c : cases) {
        CMail mail;
        std::string text = Crlf(c.mail);
        ASSERT_TRUE(mail.ReadFromMemory(text.data(), text.size(), false)) << c.name;
        KVL::CString entry;
        EXPECT_EQ(MatchMailFilterInMessage(mail, entry), c.match) << c.name;
    }
}
