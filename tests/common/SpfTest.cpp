// SPF evaluation against records served by the loopback DNS responder.
#include <string>

#include <gtest/gtest.h>

#include "../kvl/DnsResponder.h"
#include "common/Spf.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CIPv6Address.h"

namespace {

const char kZone[] = R"(
plain.test        A    192.0.2.1
basic.test        TXT  "v=spf1 ip4:192.0.2.0/24 -all"
negative.test     TXT  "v=spf1 -ip4:192.0.2.7 +all"
excluded.test     TXT  "v=spf1 -ip4:192.0.2.66 ip4:192.0.2.0/24 -all"
softmatch.test    TXT  "v=spf1 ~ip4:192.0.2.7 +all"
neutralmatch.test TXT  "v=spf1 ?ip4:192.0.2.7 +all"
notinclude.test   TXT  "v=spf1 -include:basic.test +all"
softa.test        TXT  "v=spf1 ~a:arec.test +all"
notmx.test        TXT  "v=spf1 -mx:mx.test +all"
notptr.test       TXT  "v=spf1 -ptr:ptr.test +all"
soft.test         TXT  "v=spf1 ip4:203.0.113.0/24 ~all"
question.test     TXT  "v=spf1 ip4:203.0.113.0/24 ?all"
arec.test         TXT  "v=spf1 a -all"
arec.test         A    192.0.2.10
arec.test         A    192.0.2.11
named.test        TXT  "v=spf1 a:arec.test/24 -all"
mx.test           TXT  "v=spf1 mx -all"
mx.test           MX   10 mx1.mx.test
mx.test           MX   20 mx2.mx.test
mx1.mx.test       A    198.51.100.20
mx2.mx.test       A    192.0.2.20
mx24.test         TXT  "v=spf1 mx:mx.test/24 -all"
include.test      TXT  "v=spf1 include:basic.test -all"
redirect.test     TXT  "v=spf1 redirect=basic.test"
split.test        TXT  "v=spf1 ip4:192.0.2.0/24 " "-all"
nosplit.test      TXT  "v=spf1 ip4:192.0.2.0/24" " -all"
two.test          TXT  "v=spf1 ip4:198.51.100.0/24 -all"
two.test          TXT  "v=spf1 ip4:192.0.2.0/24 -all"
other.test        TXT  "some verification token"
unknown.test      TXT  "v=spf1 foo -all"
badnet.test       TXT  "v=spf1 ip4:300.1.1.1 -all"
badprefix.test    TXT  "v=spf1 ip4:192.0.2.0/33 -all"
bada.test         TXT  "v=spf1 a/64 -all"
v6.test           TXT  "v=spf1 ip6:2001:db8::/32 -all"
v6a.test          TXT  "v=spf1 a -all"
v6a.test          AAAA 2001:db8::5
v6a.test          A    192.0.2.5
v4len.test        TXT  "v=spf1 a:v6a.test/24 -all"
duallen.test      TXT  "v=spf1 a:v6a.test/32//120 -all"
ptr.test          TXT  "v=spf1 ptr -all"
7.2.0.192.in-addr.arpa PTR host.ptr.test
dnsfail.test      TXT  "v=spf1 a:broken.test -all"
broken.test       SERVFAIL
txtfail.test      SERVFAIL
exists.test       TXT  "v=spf1 exists:%{i}.x.test exp=explain.test ip4:192.0.2.0/24 -all"
loop-a.test       TXT  "v=spf1 include:loop-b.test -all"
loop-b.test       TXT  "v=spf1 include:loop-a.test ~all"
self.test         TXT  "v=spf1 redirect=self.test"
diamond.test      TXT  "v=spf1 include:left.test include:right.test -all"
left.test         TXT  "v=spf1 include:shared.test ?all"
right.test        TXT  "v=spf1 include:shared.test ?all"
shared.test       TXT  "v=spf1 ip4:203.0.113.1 ?all"
ten.test          TXT  "v=spf1 a:n1.test a:n2.test a:n3.test a:n4.test a:n5.test a:n6.test a:n7.test a:n8.test a:n9.test a:n10.test -all"
eleven.test       TXT  "v=spf1 a:n1.test a:n2.test a:n3.test a:n4.test a:n5.test a:n6.test a:n7.test a:n9.test include:ten.test -all"
deep.test         TXT  "v=spf1 include:eleven.test -all"
helo.test         TXT  "v=spf1 ip4:192.0.2.0/24 -all"
)";

class SpfTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_dns = new CDnsResponder(kZone); }
    static void TearDownTestSuite() {
        delete s_dns;
        s_dns = nullptr;
    }
    static CDnsResponder* s_dns;
};
CDnsResponder* SpfTest::s_dns = nullptr;

int Check(const char* domain, const char* client) {
    KVL::CIPv4Address v4;
    KVL::CIPv6Address v6;
    KVL::IIPAddress* address = &v4;
    if (std::string(client).find(':') != std::string::npos) {
        v6.Set(client);
        address = &v6;
    } else {
        v4.Set(client);
    }
    return Address::SPF::CheckHost("someone@example.test", domain, address);
}

}  // namespace

TEST_F(SpfTest, RecordsDecideByTheirOwnRules) {
    ASSERT_TRUE(s_dns->IsRunning());
    using namespace Address::SPF;
    struct Case {
        const char* domain;
        const char* client;
        int result;
    } cases[] = {
        {"plain.test", "192.0.2.7", kNeutral},           // no TXT record at all
        {"nothing.test", "192.0.2.7", kNeutral},         // no such domain
        {"other.test", "192.0.2.7", kNeutral},           // TXT, but no SPF record
        {"txtfail.test", "192.0.2.7", kNeutral},         // the TXT lookup failed
        {"basic.test", "192.0.2.7", kPass},
        {"basic.test", "198.51.100.1", kFail},
        {"negative.test", "192.0.2.7", kFail},           // a matching mechanism decides with its qualifier
        {"negative.test", "192.0.2.8", kPass},
        {"excluded.test", "192.0.2.66", kFail},          // the excluded host of a permitted net
        {"excluded.test", "192.0.2.67", kPass},
        {"softmatch.test", "192.0.2.7", kSoftFail},
        {"neutralmatch.test", "192.0.2.7", kNeutral},
        {"neutralmatch.test", "192.0.2.8", kPass},
        {"notinclude.test", "192.0.2.7", kFail},         // "-include" of a passing record
        {"notinclude.test", "198.51.100.1", kPass},      // an include that does not pass: no match
        {"softa.test", "192.0.2.10", kSoftFail},
        {"notmx.test", "192.0.2.20", kFail},
        {"notmx.test", "192.0.2.21", kPass},
        {"soft.test", "192.0.2.7", kSoftFail},
        {"question.test", "192.0.2.7", kNeutral},
        {"arec.test", "192.0.2.10", kPass},
        {"arec.test", "192.0.2.11", kPass},
        {"arec.test", "192.0.2.12", kFail},
        {"named.test", "192.0.2.99", kPass},             // a:domain/24
        {"named.test", "192.0.3.1", kFail},
        {"mx.test", "192.0.2.20", kPass},                // the second mail host
        {"mx.test", "192.0.2.21", kFail},
        {"mx24.test", "198.51.100.77", kPass},
        {"include.test", "192.0.2.7", kPass},
        {"include.test", "198.51.100.1", kFail},         // the included fail goes on to -all
        {"redirect.test", "192.0.2.7", kPass},
        {"redirect.test", "198.51.100.1", kFail},
        {"split.test", "198.51.100.1", kFail},           // pieces joined after a blank
        {"nosplit.test", "198.51.100.1", kNeutral},      // a piece after no blank is dropped
        {"two.test", "192.0.2.7", kPass},                // the last record wins
        {"two.test", "198.51.100.1", kFail},
        {"unknown.test", "192.0.2.7", kError},
        {"badnet.test", "192.0.2.7", kError},
        {"badprefix.test", "192.0.2.7", kError},
        {"bada.test", "192.0.2.7", kError},              // prefix longer than an IPv4 address
        {"v6.test", "2001:db8::1", kPass},
        {"v6.test", "2001:db9::1", kFail},
        {"v6.test", "192.0.2.7", kFail},                 // an ip6 term never matches an IPv4 client
        {"v6a.test", "2001:db8::5", kPass},
        {"v6a.test", "2001:db8::6", kFail},              // an IPv6 client is matched whole
        {"v4len.test", "192.0.2.200", kPass},
        {"v4len.test", "2001:db8::6", kFail},            // an IPv4 length never widens IPv6
        {"duallen.test", "2001:db8::6", kPass},          // the length after "//" does
        {"duallen.test", "192.0.2.6", kFail},
        {"ptr.test", "192.0.2.7", kPass},
        {"ptr.test", "192.0.2.8", kFail},
        {"notptr.test", "192.0.2.7", kFail},
        {"notptr.test", "192.0.2.8", kPass},
        {"dnsfail.test", "192.0.2.7", kError},           // a failed lookup of an a term
        {"exists.test", "192.0.2.7", kPass},             // exists and exp are passed over
        {"", "192.0.2.7", kError},
    };
    for (const auto& c : cases) EXPECT_EQ(Check(c.domain, c.client), c.result) << c.domain << " " << c.client;
}

TEST_F(SpfTest, LoopsAndTooManyLookupsStopWithTheErrorResult) {
    using namespace Address::SPF;
    EXPECT_EQ(Check("loop-a.test", "192.0.2.7"), kError);
    EXPECT_EQ(Check("self.test", "192.0.2.7"), kError);
    // The same domain included twice without a loop is no error.
    EXPECT_EQ(Check("diamond.test", "192.0.2.7"), kFail);
    // ten a terms are allowed; the eleventh term with a lookup, in a nested record, stops all.
    EXPECT_EQ(Check("ten.test", "192.0.2.7"), kFail);
    EXPECT_EQ(Check("eleven.test", "192.0.2.7"), kError);
    EXPECT_EQ(Check("deep.test", "192.0.2.7"), kError);
}

TEST_F(SpfTest, NullSenderIsCheckedAsPostmasterOfTheHeloName) {
    using namespace Address::SPF;
    KVL::CIPv4Address client;
    client.Set("198.51.100.1");
    EXPECT_EQ(CheckSender("", "helo.test", &client), kFail);
    EXPECT_EQ(CheckSender("joe@basic.test", "helo.test", &client), kFail);
    client.Set("192.0.2.7");
    EXPECT_EQ(CheckSender("", "helo.test", &client), kPass);
    EXPECT_EQ(CheckSender("joe", "helo.test", &client), kError);  // no domain, no lookup
    EXPECT_EQ(CheckSender("", "", &client), kError);
}
