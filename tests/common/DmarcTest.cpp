// DMARC policy lookup: which names are asked and which record tag decides.
#include <string>

#include <gtest/gtest.h>

#include "../kvl/DnsResponder.h"
#include "common/Dmarc.h"

namespace {

std::string Join(const KVL::CStringList& list) {
    std::string out;
    // Joins with "|" and no trailing separator, so an empty list gives "" and matches the case
    // that expects no names.
    for (int i = 0; i < list.GetCount(); ++i) out += (i ? "|" : "") + std::string(list.GetAt(i).GetBuffer());
    return out;
}

}  // namespace

TEST(Dmarc, AsksTheDomainAndItsParentsButNeverTheTopLevelDomain) {
    struct Case {
        const char* domain;
        // "a.b.example.com" gives three names and stops before "_dmarc.com"; a one-label domain is
        // still asked for itself, and an empty domain asks for nothing.
        const char* names;
    } cases[] = {
        {"a.b.example.com", "_dmarc.a.b.example.com|_dmarc.b.example.com|_dmarc.example.com"},
        {"example.com", "_dmarc.example.com"},
        {"localhost", "_dmarc.localhost"},
        {"", ""},
    };
    for (const auto& c : cases) {
        KVL::CStringList names;
        GetDmarcLookupNames(c.domain, names);
        EXPECT_EQ(Join(names), c.names) << c.domain;
    }
}

TEST(Dmarc, FirstDmarcRecordWithAPolicyTagDecides) {
    struct Case {
        // Records are checked in the given order, so a record without a p tag or a non-DMARC TXT
        // record ahead of a valid one does not hide it.
        std::initializer_list<const char*> records;
        const char* policy;
    } cases[] = {
        {{"v=DMARC1; p=reject; sp=none"}, "reject"},
        {{"v=DMARC1;p=quarantine"}, "quarantine"},
        {{"V=DMARC1; p=reject"}, "none"},                  // the version tag keeps its case
        {{"v=spf1 -all", "v=DMARC1; p=reject"}, "reject"},  // other TXT records are passed over
        {{"v=DMARC1; rua=mailto:x@y", "v=DMARC1; p=reject"}, "reject"},
        {{"v=DMARC1\\; p=reject"}, "reject"},              // an escaped separator still splits
        {{"v=DMARC1;  ;  p = reject"}, "none"},            // "p =" is no p tag
        {{}, "none"},
    };
    for (const auto& c : cases) {
        KVL::CStringList records;
        for (const char* r : c.records) records.AddTail(r);
        // An empty record list, or no record that yields a p tag, gives "none".
        EXPECT_STREQ(ParseDmarcPolicy(records).GetBuffer(), c.policy) << Join(records);
    }
}

TEST(Dmarc, ParentRecordCoversSubdomainsThroughTheResolver) {
    CDnsResponder dns(
        "_dmarc.strict.test TXT \"v=DMARC1; p=reject; sp=none\"\n"
        "_dmarc.soft.test TXT \"v=DMARC1; p=quarantine\"\n");
    // An empty address means the responder could not start, and every lookup below would then
    // fail.
    ASSERT_FALSE(dns.Address().empty());
    EXPECT_STREQ(GetDmarcPolicy("strict.test").GetBuffer(), "reject");
    // mail.strict.test has no record of its own and still gets "reject" from the parent record,
    // even though that record carries sp=none.
    EXPECT_STREQ(GetDmarcPolicy("mail.strict.test").GetBuffer(), "reject");
    EXPECT_STREQ(GetDmarcPolicy("soft.test").GetBuffer(), "quarantine");
    EXPECT_STREQ(GetDmarcPolicy("unknown.test").GetBuffer(), "none");
    EXPECT_STREQ(GetDmarcPolicy("").GetBuffer(), "none");
}
