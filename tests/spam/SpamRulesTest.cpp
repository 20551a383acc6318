// The weighted rules of the spam filter, group by group, with the DNS block lists asked
// of the loopback DNS responder.
#include <gtest/gtest.h>

#include <algorithm>

#include "../kvl/DnsResponder.h"
#include "SpamTestMail.h"
#include "kvl/CConfigFile.h"
#include "spam/SpamRules.h"

namespace {

// Runs one rule group over a mail and gives the printed lines.
class CRuleRun {
public:
    // The settings are written to kl.cfg and loaded once into m_config, so every Run on this
    // object uses the same weights.
    explicit CRuleRun(const std::string& settings = "") {
        CTestFolder dir;
        WriteFile(dir.Path("kl.cfg"), settings);
        m_config.Load(dir.Path("kl.cfg").c_str());
    }
    // Each call builds a new CSpamScore, so reasons and score never carry over between runs; the
    // output is cleared before the check, and reasons and score are copied out after it.
    std::string Run(const std::string& mailText, void (*check)(const CMailFacts&, CSpamScore&)) {
        CMail mail;
        ReadTestMail(mail, mailText);
        CSpamScore score(m_config, [this](const std::string& line) { m_output += line; }, m_bVerbose);
        m_output.clear();
        check(CMailFacts::FromMail(mail), score);
        m_reasons = score.m_reasons;
        m_dSpam = score.m_dSpam;
        return m_output;
    }

    KVL::CConfigFile m_config;
    std::string m_output;
    std::vector<std::string> m_reasons;
    // Stays at 1 until the first Run.
    double m_dSpam = 1;
    bool m_bVerbose = false;
};

// Like CRuleRun::Run for checks that also read the lists; it fills run.m_reasons but returns its
// output instead of storing it, and leaves m_dSpam untouched.
std::string RunListCheck(CRuleRun& run, const std::string& mailText, const CSpamLists& lists,
                         void (*check)(const CMailFacts&, const CSpamLists&, CSpamScore&)) {
    CMail mail;
    ReadTestMail(mail, mailText);
    std::string output;
    CSpamScore score(run.m_config, [&](const std::string& line) { output += line; }, run.m_bVerbose);
    check(CMailFacts::FromMail(mail), lists, score);
    run.m_reasons = score.m_reasons;
    return output;
}

bool Has(const std::string& output, const std::string& line) { return output.find(line) != std::string::npos; }

}  // namespace

TEST(SpamRules, Subject) {
    struct Case {
        const char* headers;
        std::vector<const char*> fired;
    } cases[] = {
        {"From: \"Ann Lee\" <ann@x.test>\nSubject: Fwd: offer\n", {"\tsubject begins with \"Fw\"\n"}},
        {"From: \"Ann Lee\" <ann@x.test>\nSubject: fw: offer\n", {}},
        {"From: \"Ann Lee\" <ann@x.test>\nSubject: caf\xe9 offer\n", {"\tsubject not encoded\n"}},
        {"From: \"Ann Lee\" <ann@x.test>\nSubject: Ann says hello\n", {"\tsubject starts with first part of from-name\n"}},
        {"From: \"Ann Lee\" <ann@x.test>\nSubject: hello from Ann\n", {"\tsubject ends with first part of from-name\n"}},
        // No subject, no name: both first words are empty, so both rules fire.
        {"From: ann@x.test\n",
         {"\tsubject starts with first part of from-name\n", "\tsubject ends with first part of from-name\n"}},
    };
    for (const Case& c : cases) {
        CRuleRun run;
        std::string output = run.Run(std::string(c.headers) + "\nbody\n", CheckSubject);
        std::string expected;
        for (const char* line : c.fired) expected += line;
        EXPECT_EQ(output, expected) << c.headers;
    }
    CRuleRun run;
    // No subject and an empty body fire this rule, and its German reason is the first one
    // recorded.
    EXPECT_TRUE(Has(run.Run("From: \"Ann Lee\" <ann@x.test>\n\n", CheckSubject), "\tsubject and body is empty\n"));
    EXPECT_EQ(run.m_reasons.front(), "Leerer Betreff und Inhalt deuten auf Spam hin");
}

TEST(SpamRules, WeightSwitchesRulesOffAndCombines) {
    const char* mail = "From: \"Ann Lee\" <ann@x.test>\nSubject: Fwd: offer\n\nbody\n";
    // A weight of 0.5, above 1 or below 0 switches the rule off, so nothing is printed.
    for (const char* weight : {"0.5", "1.5", "-0.1"}) {
        CRuleRun run(std::string("Subject.Forwarded: ") + weight + "\n");
        EXPECT_EQ(run.Run(mail, CheckSubject), "") << weight;
    }
    CRuleRun run("Subject.Forwarded: 0.8\n");
    run.Run(mail, CheckSubject);
    // With one rule firing, the score equals its weight: 0.8.
    EXPECT_DOUBLE_EQ(run.m_dSpam, 0.8);
    EXPECT_EQ(run.m_reasons, std::vector<std::string>{"Betreff deutet auf Weiterleitungsspam hin"});
}

TEST(SpamRules, MessageIdAndSenderAddress) {
    struct Case {
        const char* headers;
        const char* line;  // empty: nothing fires
    } ids[] = {
        {"Message-ID: <abc@host>\n", "\tincorrect syntax of Message-ID:\t<abc@host>\n"},
        {"Message-ID: <abc@host.example>\n", ""},
        {"Message-ID: <abc.def>\n", ""},
        {"Message-ID: <a.b@host>\n", "\tincorrect syntax of Message-ID:\t<a.b@host>\n"},
        {"", "\tincorrect syntax of Message-ID:\t<>\n"},
    };
    for (const Case& c : ids) {
        CRuleRun run;
        EXPECT_EQ(run.Run(std::string(c.headers) + "\n", CheckMessageId), c.line) << c.headers;
    }
    Case senders[] = {
        {"From: john.smith@x.test\n", ""},
        {"From: johnsmith@x.test\n", "\tfrom-address local-part without seperators:\t<johnsmith@x.test>\n"},
        {"From: bad..address@x.test\n", "\tincorrect syntax of from-address:\t<bad..address@x.test>\n"},
        {"From: a@b\n", ""},  // shorter than 4 bytes
    };
    for (const Case& c : senders) {
        CRuleRun run;
        EXPECT_EQ(run.Run(std::string(c.headers) + "\n", CheckSenderAddress), c.line) << c.headers;
    }
}

TEST(SpamRules, DisplayName) {
    const std::string notReal = "\tfrom-name looks not like real-name\n";
    const std::string lower = "\tfrom-name contains only lower-case-letters\n";
    const std::string upper = "\tfrom-name contains only upper-case-letters\n";
    struct Case {
        const char* from;
        std::string lines;
    } cases[] = {
        {"john <john@x.test>", notReal + lower},
        {"John Smith <john@x.test>", ""},
        {"JOHN <john@x.test>", notReal + upper},
        {"john smith <john@x.test>", ""},
        {"john_smith <john@x.test>", ""},
        {"\"=?iso-8859-1?q?J=F6rg?=\" <j@x.test>", notReal},
        {"<john@x.test>", "\tno from-name given\n"},
        {"\"john@x.test\" <john@x.test>", "\tfrom-name only repeats from-address\n"},
        {"\"boss@bank.test\" <john@x.test>", "\tfrom-name simulates another adddress as from-address\n"},
    };
    for (const Case& c : cases) {
        CRuleRun run;
        EXPECT_EQ(run.Run(std::string("From: ") + c.from + "\n\n", CheckDisplayName), c.lines) << c.from;
    }
    // A switched-off From.Name.LikeAddress ends the block; From.Name.NotReal only skips itself.
    CRuleRun likeOff("From.Name.LikeAddress: 0.5\n");
    EXPECT_EQ(likeOff.Run("From: john <john@x.test>\n\n", CheckDisplayName), "");
    CRuleRun notRealOff("From.Name.NotReal: 0.5\n");
    EXPECT_EQ(notRealOff.Run("From: john <john@x.test>\n\n", CheckDisplayName), lower);

    CRuleRun pretends;
    // CheckNamePretendsAddress fires only when the quoted address differs from the real one.
    EXPECT_EQ(pretends.Run("From: \"john@x.test\" <john@x.test>\n\n", CheckNamePretendsAddress), "");
    EXPECT_EQ(pretends.Run("From: \"boss@bank.test\" <john@x.test>\n\n", CheckNamePretendsAddress),
              "\tfrom-name pretends to be other address than from-address\n");
}

TEST(SpamRules, ReturnPathContentTypeAndBase64) {
    CRuleRun run;
    EXPECT_EQ(run.Run("Return-Path: <JOHN@x.test>\nFrom: john@x.test\n\n", CheckReturnPath), "");
    EXPECT_EQ(run.Run("Return-Path: <bounce@y.test>\nFrom: john@x.test\n\n", CheckReturnPath),
              "\tfrom-address <john@x.test> and return-path <bounce@y.test> don't match\n");
    EXPECT_EQ(run.m_reasons, std::vector<std::string>{"Absender-Adresse und Return-Path sind unterschiedlich"});
    // With no Return-Path, X-Envelope-From is compared instead.
    EXPECT_EQ(run.Run("X-Envelope-From: <env@y.test>\nFrom: john@x.test\n\n", CheckReturnPath),
              "\tfrom-address <john@x.test> and return-path <env@y.test> don't match\n");

    struct Case {
        const char* type;
        const char* line;
    } types[] = {
        {"", "\tno content-type specified\n"},
        {"Text/HTML; charset=x", "\tcontent-type 'text/html' specified, without alternative content\n"},
        {"text/plain", "\tcontent-type 'text/plain', :-)\n"},
        {"multipart/alternative; boundary=\"text/html\"", "\tcontent-type 'multipart/alternative' specified\n"},
        {"multipart/mixed; boundary=b", "\tcontent-type 'multipart/mixed' specified\n"},
        {"multipart/related; boundary=b", "\tcontent-type 'multipart/related' specified\n"},
        {"multipart/report; boundary=b", "\tcontent-type 'multipart/report' specified\n"},
        {"application/pdf", "\tunknown content-type specified\n"},
    };
    for (const Case& c : types) {
        // An empty type means no Content-Type line at all.
        std::string headers = *c.type ? std::string("Content-Type: ") + c.type + "\n" : "";
        EXPECT_EQ(run.Run(headers + "\n", CheckContentType), c.line) << c.type;
    }
    CRuleRun htmlOff("ContentType.TextHTML: 0.5\n");
    EXPECT_EQ(htmlOff.Run("Content-Type: text/html\n\n", CheckContentType), "");  // no other type rule stands in
    // "Base64" is recognised whatever its letter case.
    EXPECT_EQ(run.Run("Content-Transfer-Encoding: Base64\n\n", CheckBase64), "\tcontent is base64-encoded\n");
    EXPECT_EQ(run.Run("Content-Transfer-Encoding: 7bit\n\n", CheckBase64), "");
}

TEST(SpamRules, SenderLists) {
    CSpamLists lists;
    lists.greylist = {"*@cheap.test", "nobody@*"};
    lists.whitelist = {"Ann*"};
    CRuleRun run;
    // "*@cheap.test" matches the From address and "nobody@*" matches the Return-Path: every
    // matching entry is printed, in list order.
    std::string output = RunListCheck(run, "Return-Path: <nobody@x.test>\nFrom: deals@cheap.test\n\n", lists,
                                      CheckGreylist);
    EXPECT_EQ(output, "\tsender matches greylist entry '*@cheap.test'\n\tsender matches greylist entry 'nobody@*'\n");

    // The white and black lists look at the display name and the return path, not at From.
    CMail mail;
    ReadTestMail(mail, "From: \"Ann Lee\" <x@y.test>\n\n");
    EXPECT_NE(MatchSenderList(lists.whitelist, CMailFacts::FromMail(mail)), nullptr);
    CMail plain;
    ReadTestMail(plain, "From: ann@y.test\n\n");
    EXPECT_EQ(MatchSenderList(lists.whitelist, CMailFacts::FromMail(plain)), nullptr);
}

// The address is taken from the first bracket or parenthesis that holds a dotted IPv4 address;
// "(host)", "[not.an.address]" and an IPv6 literal are passed over.
TEST(SpamRules, HopAddresses) {
    struct Case {
        const char* line;
        const char* address;
    } cases[] = {
        {"from x ([10.1.2.3]) by y", "10.1.2.3"},
        {"from x ([203.0.113.9]) by y", "203.0.113.9"},
        {"from x (203.0.113.9) by y", "203.0.113.9"},
        {"from x (host) (203.0.113.9) by y", "203.0.113.9"},
        {"from x [not.an.address] (198.51.100.7)", "198.51.100.7"},
        {"from x by y", ""},
        {"from x (IPv6:2001:db8::1)", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FindHopAddress(c.line), c.address) << c.line;
    // 172.16 to 172.31 counts as private, 172.32 does not; 10, 192.168, 169.254 and 127 count too.
    for (const char* address : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.3.4", "127.0.0.1"})
        EXPECT_TRUE(IsPrivateHop(address)) << address;
    for (const char* address : {"172.32.0.1", "203.0.113.9", "11.0.0.1"}) EXPECT_FALSE(IsPrivateHop(address)) << address;
}

TEST(SpamRules, BlockListsOverDns) {
    CDnsResponder dns(
        "9.113.0.203.bl.test A 127.0.0.2\n"
        "9.113.0.203.bl.test TXT \"listed for tests\"\n"
        "9.113.0.203.answers.test A 127.0.0.5\n"
        "spam.test.rhs.test A 127.0.0.2\n");
    ASSERT_TRUE(dns.IsRunning());
    CSpamLists lists;
    lists.rbls1 = {"bl.test", "answers.test=127.0.0.2,127.0.0.3"};
    lists.rbls3 = {"answers.test=127.0.0.5"};
    lists.rhs2 = {"rhs.test"};
    CRuleRun run;
    run.m_bVerbose = true;
    std::string output = RunListCheck(run,
                                      "Received: from a (unknown [10.1.2.3]) by b\n"
                                      "Received: from c ([203.0.113.9]) by d\n"
                                      "Received: from e ([203.0.113.9]) by f\n"
                                      "Received: from g ([203.0.113.9]) by h\n"
                                      "Received: from fifth (unknown [203.0.113.9]) by i\n\n",
                                      lists, CheckHops);
    // The private first hop is never asked but is unresolvable; hops 2 to 4 are each listed
    // twice; the fifth line is not looked at.
    EXPECT_EQ(std::count(run.m_reasons.begin(), run.m_reasons.end(),
                         "DNS1: 203.0.113.9 in bl.test eingetragen: listed for tests"), 3);
    // With no TXT record the reason ends with the zone name instead of a text.
    EXPECT_EQ(std::count(run.m_reasons.begin(), run.m_reasons.end(),
                         "DNS3: 203.0.113.9 in answers.test=127.0.0.5 eingetragen: answers.test"), 3);
    // Seven reasons: one unresolvable hop plus three listings in each of the two sets.
    EXPECT_EQ(run.m_reasons.size(), 7u);
    EXPECT_EQ(run.m_reasons.front(), "lief ueber einen nicht aufloesbaren Hop");
    // With -v each set shows its heading (an empty one too) and each zone before its answer.
    EXPECT_TRUE(Has(output, "DNS1-Test:\n\tbl.test...\n\tDNS1:\t203.0.113.9 in bl.test: listed for tests\n"
                            "\tanswers.test=127.0.0.2,127.0.0.3...\nDNS2-Test:\nDNS3-Test:\n"));
    EXPECT_EQ(dns.Queries().find("3.2.1.10"), std::string::npos);

    // The domain of the From address, spam.test, is looked up under rhs.test; with no TXT record
    // the reason again ends with the zone name.
    output = RunListCheck(run, "From: offers@spam.test\n\n", lists, CheckSenderDomain);
    EXPECT_EQ(run.m_reasons, std::vector<std::string>{"RHS2: spam.test in rhs.test eingetragen: rhs.test"});
    EXPECT_TRUE(Has(output, "RHS2-Test:\n\trhs.test...\n\tRHS2:\tspam.test in rhs.test: rhs.test\n"));
}
